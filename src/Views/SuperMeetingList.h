#pragma once

#include "Storage/Records.h"

#include <QListView>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// A list of meeting recordings drawn as workspace meeting rows: an icon tile,
// the title, the length and the start date. Only the rows on screen are painted;
// rows keep their place when the same recordings are set again.
class SuperMeetingList : public QListView
{
    Q_OBJECT

public:
    // What each row offers beyond its title (Qt::DisplayRole).
    enum Role {
        symbolRole = Qt::UserRole + 1, // "doc.text" or "waveform"
        durationRole,                  // "59m", "1h 0m"; empty without a length
        dateRole,                      // the start in the medium date and short time; empty when it does not read
        isSelectedRole,                // bool: drawn highlighted
        idRole,                        // the recording's row id
    };

    explicit SuperMeetingList(QWidget *parent = nullptr);

    // The rows in this order; `selectedId` highlights one, `names` holds the
    // analysed names by recording (empty for a contact's meetings).
    void setMeetings(std::vector<AudioSegmentRecord> meetings, std::optional<std::int64_t> selectedId,
                     std::map<std::int64_t, std::string> names);

signals:
    void meetingClicked(const AudioSegmentRecord &meeting);
};
