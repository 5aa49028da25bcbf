#pragma once

#include "Storage/Records.h"
#include "Views/SearchListParts.h"
#include "Views/SearchStyle.h"

#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QToolButton;

// One starred moment: its time, application and window title, with a delete
// control shown while the pointer is over the row.
class StarredRow : public RoundedBox
{
    Q_OBJECT

public:
    StarredRow(const StarredMomentRecord &moment, std::function<void()> onDelete, QWidget *parent = nullptr);

    const StarredMomentRecord &moment() const { return m_moment; }
    bool hovering() const { return m_hovering; }
    QToolButton *deleteButton() const { return m_deleteButton; }

    // The moment in the medium date and short time styles, or the text as stored
    // when it does not parse.
    static std::string formatDate(const std::string &timestamp);

signals:
    void clicked();

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void setHovering(bool hovering);

    StarredMomentRecord m_moment;
    std::function<void()> m_onDelete;
    bool m_hovering = false;
    QToolButton *m_deleteButton = nullptr;
};

// The Starred tab: the day filter, the moments newest first a page at a time,
// and the empty state. The host hands it the model's page and filter.
class StarredListView : public DayFilteredList
{
public:
    StarredListView(std::function<void(const StarredMomentRecord &)> onSelectMoment,
                    std::function<void(const StarredMomentRecord &)> onDeleteMoment, std::function<void()> onLoadMore,
                    std::function<void(std::optional<TimePoint>)> setDateFilter, QWidget *parent = nullptr);

    void setContent(const std::vector<StarredMomentRecord> &moments, bool hasMore, std::optional<TimePoint> dateFilter);

private:
    std::function<void(const StarredMomentRecord &)> m_onSelectMoment;
    std::function<void(const StarredMomentRecord &)> m_onDeleteMoment;
};
