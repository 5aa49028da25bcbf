#include "Support/PaplayPlayer.h"

PaplayPlayer::PaplayPlayer(const std::filesystem::path &file, const std::string &sink)
{
    m_process.start("paplay", {"--device=" + QString::fromStdString(sink), QString::fromStdString(file.string())});
    m_process.waitForStarted(5000);
}

PaplayPlayer::~PaplayPlayer()
{
    m_process.kill();
    m_process.waitForFinished(5000);
}

bool PaplayPlayer::isInstalled()
{
    return QProcess::execute("paplay", {"--version"}) == 0;
}
