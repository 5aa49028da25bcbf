#pragma once

#include <memory>

class QMessageBox;

// The alert that tells the user nothing has been recorded for a while.
namespace IdleReminderAlert {

enum class Answer { turnOn, notNow, dontRemindAgain };

// The alert, ready to show: application-modal, informational, three buttons.
std::unique_ptr<QMessageBox> make();

// Shows the alert and waits for the user's answer.
Answer ask();

} // namespace IdleReminderAlert
