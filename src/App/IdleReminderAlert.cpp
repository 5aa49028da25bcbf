#include "App/IdleReminderAlert.h"

#include <QMessageBox>
#include <QPushButton>

namespace IdleReminderAlert {

std::unique_ptr<QMessageBox> make()
{
    auto alert = std::make_unique<QMessageBox>();
    alert->setIcon(QMessageBox::Information);
    alert->setWindowModality(Qt::ApplicationModal);
    alert->setTextFormat(Qt::PlainText);
    alert->setText(QStringLiteral("Screen Capture is Off"));
    alert->setInformativeText(QStringLiteral(
        "Lumora hasn't been capturing your screen for the last 10 minutes. Would you like to turn it on?"));
    QPushButton *turnOn = alert->addButton(QStringLiteral("Turn On"), QMessageBox::AcceptRole);
    alert->addButton(QStringLiteral("Not Now"), QMessageBox::RejectRole);
    alert->addButton(QStringLiteral("Don't Remind Again"), QMessageBox::DestructiveRole);
    alert->setDefaultButton(turnOn);
    return alert;
}

Answer ask()
{
    const std::unique_ptr<QMessageBox> alert = make();
    alert->exec();
    const QString clicked = alert->clickedButton() ? alert->clickedButton()->text() : QString();
    if (clicked == QLatin1String("Turn On"))
        return Answer::turnOn;
    if (clicked == QLatin1String("Don't Remind Again"))
        return Answer::dontRemindAgain;
    return Answer::notNow;
}

} // namespace IdleReminderAlert
