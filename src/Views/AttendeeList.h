#pragma once

#include "Storage/Records.h"

#include <QListView>

#include <cstdint>
#include <optional>
#include <vector>

// The contacts sidebar's list, drawn as contact rows: the person symbol (filled
// and blue for the owner), the name with a "YOU" badge for the owner, and the
// organization under it when there is one. Only the rows on screen are painted.
class AttendeeList : public QListView
{
    Q_OBJECT

public:
    // What each row offers beyond its name (Qt::DisplayRole).
    enum Role {
        organizationRole = Qt::UserRole + 1, // empty without one
        isOwnerRole,                         // bool: the badge and the filled blue symbol
        isSelectedRole,                      // bool: drawn highlighted
        idRole,
    };

    explicit AttendeeList(QWidget *parent = nullptr);

    void setAttendees(std::vector<SuperAttendee> attendees, std::optional<std::int64_t> selectedId);

signals:
    void attendeeClicked(const SuperAttendee &attendee);
};
