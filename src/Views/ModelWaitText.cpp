#include "Views/ModelWaitText.h"

#include "Platform/Core/RetryPause.h"
#include "Views/AudioModelRow.h"

namespace {

ModelWaitText textOf(const TranscriptionQueue::ModelWaitReason &wait)
{
    using Kind = TranscriptionQueue::ModelWaitReason::Kind;
    const QString model = QString::fromStdString(wait.modelId);
    const QString reason = QString::fromStdString(wait.reason);
    const QString when = wait.triedAgainIn ? QStringLiteral("in ") + QString::fromStdString(RetryPause::shown(*wait.triedAgainIn))
                                           : QStringLiteral("shortly");
    switch (wait.kind) {
    case Kind::notInstalled:
        break;
    case Kind::doesNotLoad:
        return {QStringLiteral("Waiting for the speech model"),
                QStringLiteral("%1 does not load: %2. Transcription starts once its folder holds a model that loads "
                               "(Settings › Audio shows how to convert it again).")
                    .arg(model, reason)};
    case Kind::cannotBeLoadedNow:
        if (reason.isEmpty())
            return {QStringLiteral("Waiting for the speech model"),
                    QStringLiteral("%1 is installed but cannot be loaded now. Transcription starts once it can be.").arg(model)};
        if (!wait.triedAgainIn)
            return {QStringLiteral("Waiting for the speech model"),
                    QStringLiteral("%1 is installed but cannot be loaded now: %2. Transcription starts once it can be.")
                        .arg(model, reason)};
        return {QStringLiteral("Waiting for the speech model"),
                QStringLiteral("%1 is installed but cannot be loaded now: %2. It is tried again %3.").arg(model, reason, when)};
    case Kind::cannotBeReadNow:
        return {QStringLiteral("Waiting for the speech model"),
                QStringLiteral("%1 cannot be read now%2. It is looked at again %3, and transcription starts once it can "
                               "be read.")
                    .arg(model, reason.isEmpty() ? QString() : QStringLiteral(": ") + reason, when)};
    }
    return {QStringLiteral("Waiting for a speech model"),
            QStringLiteral("Transcription starts once one is installed: convert a checkpoint with %1 "
                           "(Settings › Audio shows the command for each model).")
                .arg(AudioModelRow::converterScript())};
}

} // namespace

ModelWaitText ModelWaitText::of(const TranscriptionQueue::ModelWaitReason &wait)
{
    ModelWaitText said = textOf(wait);
    said.countsDown = wait.kind != TranscriptionQueue::ModelWaitReason::Kind::notInstalled && wait.triedAgainIn.has_value();
    return said;
}
