#pragma once

#include "Views/SettingsServices.h"

#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

// The Meetings page: the two meeting-recording choices, the user's key for the
// chat-completion service and the folder that meetings are exported to. The key
// lives only in the keyring: every edit of the field rewrites the item there
// (an empty field removes it), and it is never printed or written to the
// settings file.
class MeetingsSettingsView : public QWidget
{
public:
    explicit MeetingsSettingsView(const SettingsServices &services, QWidget *parent = nullptr);

    static constexpr int exportFolderWidth = 200;

    QComboBox *recordPicker() const { return m_recordPicker; }
    QComboBox *endPicker() const { return m_endPicker; }
    QLineEdit *apiKeyField() const { return m_apiKey; }
    QLabel *exportFolderLabel() const { return m_exportFolder; }
    QPushButton *chooseFolderButton() const { return m_chooseFolder; }

    // Lets the user choose the export folder; cancelling changes nothing.
    void pickExportFolder();

protected:
    void showEvent(QShowEvent *event) override;

private:
    QComboBox *makePicker(const char *key, const QString &onTitle, const QString &offTitle);
    QWidget *makeSuperHeading(QWidget *parent);
    QWidget *makeExportFolderRow(QWidget *parent);
    void loadApiKey();
    void storeApiKey(const QString &text);
    void updateExportFolder();

    const SettingsServices &m_services;
    QString m_exportFolderPath;
    QComboBox *m_recordPicker = nullptr;
    QComboBox *m_endPicker = nullptr;
    QLineEdit *m_apiKey = nullptr;
    QLabel *m_exportFolder = nullptr;
    QPushButton *m_chooseFolder = nullptr;
};
