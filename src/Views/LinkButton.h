#pragma once

#include <QPushButton>

// A button that reads as a link: the link colour, no frame, a pointing hand.
class LinkButton : public QPushButton
{
public:
    explicit LinkButton(const QString &text, QWidget *parent = nullptr);
};
