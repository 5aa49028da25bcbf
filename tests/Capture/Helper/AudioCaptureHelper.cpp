// Records the microphone and the system audio into the two tracks named on
// its command line until it is killed; prints "recording" once both run. The
// test of a killed recording ends it with SIGKILL. The sound server is the
// one PULSE_SERVER names.
#include "Capture/MicrophoneCapture.h"
#include "Capture/SystemAudioCapture.h"
#include "Platform/Services/PulseAudio/PulseConnection.h"

#include <QCoreApplication>

#include <cstdio>
#include <exception>

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s MICROPHONE_TRACK SYSTEM_TRACK\n", argv[0]);
        return 2;
    }
    const auto connection = PulseConnection::open();
    if (!connection) {
        std::fprintf(stderr, "no sound server\n");
        return 1;
    }
    MicrophoneCapture microphone({connection});
    SystemAudioCapture systemAudio({connection});
    try {
        microphone.setupMicCapture(argv[1]);
        systemAudio.setupSystemAudioFile(argv[2]);
        systemAudio.setupSystemAudioCapture();
        microphone.start();
        systemAudio.start();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::printf("recording\n");
    std::fflush(stdout);
    return application.exec();
}
