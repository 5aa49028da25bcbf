#pragma once

#include "Support/TestSupport.h"

#include <QString>

#include <gtest/gtest.h>

// Keeps a picture (a QImage or QPixmap) beside the test program as `name`, for a
// person to look at after the run.
template <class Picture>
void keepPicture(const Picture &picture, const QString &name)
{
    const QString path = QString::fromStdString(besideTestProgram(name.toStdString()).string());
    EXPECT_TRUE(picture.save(path)) << path.toStdString();
}
