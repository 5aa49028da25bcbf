// The workspace's Markdown of a meeting and the export of every transcribed
// meeting into the export folder.
#include "Views/SuperUserViewModel.h"

#include "Platform/Core/Console.h"
#include "Platform/Core/DateFormatting.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/QueuedCall.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Core/WorkerPool.h"
#include "Storage/TimeFormatting.h"
#include "Storage/WorkspaceStore.h"
#include "Views/MarkdownText.h"

#include <QPointer>

#include <algorithm>
#include <cstdio>
#include <set>

namespace {

constexpr std::string_view fileNameDatePattern = "yyyy-MM-dd_HHmm";

std::string trimBlanks(const std::string &text)
{
    const std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return {};
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// Whole seconds as "m:ss", or "h:mm:ss" from one hour on.
std::string timeLabel(double offset)
{
    const long long seconds = static_cast<long long>(offset);
    char text[48];
    if (seconds < 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return text;
}

std::map<std::int64_t, std::string> attributionNames(const std::vector<SuperSpeakerAttribution> &attributions)
{
    std::map<std::int64_t, std::string> names;
    for (const SuperSpeakerAttribution &attribution : attributions)
        names[attribution.transcriptId] = attribution.attendeeName;
    return names;
}

// Writes the whole file or nothing; the error's description on failure. The
// new file is renamed into place, so a symbolic link at the name is replaced
// by the file and never written through (its target, wherever it is, stays
// as it was).
std::optional<std::string> writeAtomically(const std::filesystem::path &path, const std::string &text)
{
    try {
        FileIO::writeFileDurably(path, bytesOf(text), 0666);
    } catch (const FileError &error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

// The name of a meeting's file within one export run: a name already written in
// this run gets "-2", "-3", … before ".md", so that no meeting replaces another.
std::string unusedName(const std::string &name, std::set<std::string> &written)
{
    if (written.insert(name).second)
        return name;
    const std::string stem = name.substr(0, name.size() - 3);
    for (int number = 2;; ++number) {
        std::string candidate = stem + "-" + std::to_string(number) + ".md";
        if (written.insert(candidate).second)
            return candidate;
    }
}

} // namespace

std::string SuperUserViewModel::formatTranscriptAsMarkdown(const AudioSegmentRecord &segment,
                                                           const std::vector<TranscriptRecord> &transcripts,
                                                           const std::map<std::int64_t, std::string> &attributions,
                                                           const std::optional<std::string> &ownerName)
{
    std::vector<std::string> lines;
    if (const std::optional<Date> start = TimeFormatting::parseIso8601(segment.startTime)) {
        lines.push_back("# Meeting Transcript");
        lines.push_back("");
        if (segment.meetingApp)
            lines.push_back("**App:** " + MarkdownText::inlineText(*segment.meetingApp));
        lines.push_back("**Date:** " + DateFormatting::format(*start, DateFormatting::longDateShortTimePattern));
        if (segment.duration) {
            const long long seconds = static_cast<long long>(*segment.duration);
            lines.push_back("**Duration:** " + std::to_string(seconds / 60) + "m " + std::to_string(seconds % 60) +
                            "s");
        }
        lines.insert(lines.end(), {"", "---", ""});
    }

    std::string speaker;
    std::string label;
    std::string runText;
    const auto closeRun = [&] {
        if (runText.empty())
            return;
        lines.insert(lines.end(), {"**" + MarkdownText::inlineText(speaker) + "** _(" + label + ")_", "",
                                   MarkdownText::blockText(runText), ""});
    };
    for (const TranscriptRecord &row : transcripts) {
        const auto attributed = attributions.find(row.id);
        std::string rowSpeaker = attributed != attributions.end() ? attributed->second : row.speaker;
        if (rowSpeaker == "You" && ownerName)
            rowSpeaker = *ownerName;
        const std::string text = trimBlanks(row.text);
        if (rowSpeaker == speaker && !runText.empty()) {
            runText += "\n" + text;
            continue;
        }
        closeRun();
        speaker = std::move(rowSpeaker);
        label = timeLabel(row.startOffset);
        runText = text;
    }
    closeRun();

    std::string markdown;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            markdown += '\n';
        markdown += lines[i];
    }
    return markdown;
}

std::string SuperUserViewModel::formattedTranscript() const
{
    if (!m_selectedMeeting)
        return {};
    std::map<std::int64_t, std::string> names;
    for (const auto &[transcriptId, attribution] : m_attributions)
        names[transcriptId] = attribution.attendeeName;
    std::optional<std::string> owner;
    if (const std::optional<SuperAttendee> found = ownerAttendee())
        owner = found->name;
    return formatTranscriptAsMarkdown(*m_selectedMeeting, m_meetingTranscripts, names, owner);
}

std::string SuperUserViewModel::generateFileName(const AudioSegmentRecord &segment)
{
    const std::optional<Date> start = TimeFormatting::parseIso8601(segment.startTime);
    const std::string date = start ? DateFormatting::format(*start, fileNameDatePattern) : "unknown";
    std::string application = segment.meetingApp.value_or("Meeting");
    std::replace(application.begin(), application.end(), ' ', '-');
    return date + "_" + application + ".md";
}

void SuperUserViewModel::exportAllMeetings()
{
    const std::optional<std::string> folder = m_services.defaults.string("super_export_folder");
    if (!folder || folder->empty()) {
        assign(m_exportProgress, std::string("No export folder selected. Set it in Settings > Meetings."),
               &SuperUserViewModel::exportProgressChanged);
        return;
    }
    assign(m_isExporting, true, &SuperUserViewModel::isExportingChanged);
    assign(m_exportProgress, std::string("Starting export..."), &SuperUserViewModel::exportProgressChanged);

    WorkspaceStore *store = &m_services.store;
    const std::filesystem::path target(*folder);
    QPointer<SuperUserViewModel> model(this);
    // Progress goes to the main thread without waiting for it, so that closing the
    // window (which waits for this work) cannot hold the export.
    const auto report = [model](std::string text, bool finished) {
        QueuedCall::post(model, [model, text = std::move(text), finished] {
            model->assign(model->m_exportProgress, text, &SuperUserViewModel::exportProgressChanged);
            if (finished)
                model->assign(model->m_isExporting, false, &SuperUserViewModel::isExportingChanged);
        });
    };
    m_exportWorker->submit([store, target, report] {
        const std::vector<AudioSegmentRecord> meetings = store->getAllMeetingSegments();
        const std::string total = std::to_string(meetings.size());
        std::set<std::string> usedNames;
        int written = 0;
        int skipped = 0;
        for (const AudioSegmentRecord &meeting : meetings) {
            const std::vector<TranscriptRecord> rows = store->getTranscripts(meeting.id);
            if (rows.empty()) {
                ++skipped;
                continue;
            }
            const std::string markdown = formatTranscriptAsMarkdown(
                meeting, rows, attributionNames(store->getAttributionsForMeeting(meeting.id)), std::nullopt);
            // A name that would reach into another folder stays in the export folder.
            std::string fileName = generateFileName(meeting);
            std::replace(fileName.begin(), fileName.end(), '/', '-');
            const std::string name = unusedName(fileName, usedNames);
            if (const std::optional<std::string> error = writeAtomically(target / name, markdown))
                Console::print("SuperUserViewModel: Failed to write " + name + ": " + *error);
            else
                ++written;
            if (written % 10 == 0)
                report("Exported " + std::to_string(written) + "/" + total + "...", false);
        }
        report("Exported " + std::to_string(written) + " meetings (" + std::to_string(skipped) + " skipped)", true);
    });
}
