#pragma once

#include <QCoreApplication>
#include <QString>

#include <gtest/gtest.h>

// Keeps a picture (a QImage or QPixmap) beside the test program as `name`, for a
// person to look at after the run, wherever the program was started from.
template <class Picture>
void keepPicture(const Picture &picture, const QString &name)
{
    const QString path = QCoreApplication::applicationDirPath() + QLatin1Char('/') + name;
    EXPECT_TRUE(picture.save(path)) << path.toStdString();
}
