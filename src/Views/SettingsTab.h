#pragma once

#include <QString>

// The settings window's tabs, in their order; each one's title is its name.
enum class SettingsTab { general, screen, audio, meetings, storage };

QString settingsTabTitle(SettingsTab tab);
