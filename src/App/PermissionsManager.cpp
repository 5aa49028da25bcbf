#include "App/PermissionsManager.h"

#include "Platform/Console.h"
#include "Platform/DisplayAccess.h"

PermissionsManager &PermissionsManager::shared()
{
    static PermissionsManager manager;
    return manager;
}

bool PermissionsManager::checkScreenRecordingPermission()
{
    return DisplayAccess::canReadScreen();
}

void PermissionsManager::requestScreenRecordingPermission()
{
    Console::log("PermissionsManager",
                 "Screen capture needs an X11 display that Lumora can read; start Lumora inside the desktop session "
                 "(DISPLAY must be set)");
}
