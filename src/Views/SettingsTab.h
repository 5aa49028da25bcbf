#pragma once

#include <QString>

#include <array>

// The settings window's tabs, in their order; each one's title is its name.
enum class SettingsTab { general, screen, audio, meetings, storage };

inline constexpr std::array<SettingsTab, 5> allSettingsTabs{SettingsTab::general, SettingsTab::screen,
                                                            SettingsTab::audio, SettingsTab::meetings,
                                                            SettingsTab::storage};

QString settingsTabTitle(SettingsTab tab);
// The symbol image of the tab's button.
const char *settingsTabSymbol(SettingsTab tab);
