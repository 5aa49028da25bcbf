#include "App/AudioCaptureManager.h"

#include "Platform/MicrophoneAccess.h"

AudioCaptureManager &AudioCaptureManager::shared()
{
    static AudioCaptureManager manager;
    return manager;
}

bool AudioCaptureManager::hasMicrophonePermission()
{
    return MicrophoneAccess::canOpenDefaultSource();
}

bool AudioCaptureManager::requestMicrophonePermission()
{
    return MicrophoneAccess::canOpenDefaultSource();
}
