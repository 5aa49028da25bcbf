#include "Views/SuperMeetingList.h"

#include "Platform/Core/DateFormatting.h"
#include "Storage/TimeFormatting.h"
#include "Views/PopoverStyle.h"
#include "Views/SymbolImage.h"
#include "Views/WorkspaceRowText.h"
#include "Views/WorkspaceRowsModel.h"
#include "Views/WorkspaceStyle.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyledItemDelegate>

namespace {

constexpr int rowHeight = 58;

class MeetingRowsModel : public WorkspaceRowsModel<AudioSegmentRecord>
{
public:
    using WorkspaceRowsModel::WorkspaceRowsModel;

    void set(std::vector<AudioSegmentRecord> meetings, std::optional<std::int64_t> selectedId,
             std::map<std::int64_t, std::string> names)
    {
        const bool sameRows = std::equal(meetings.begin(), meetings.end(), m_records.begin(), m_records.end(),
                                         [](const auto &a, const auto &b) { return a.id == b.id; });
        if (!sameRows)
            beginResetModel();
        m_records = std::move(meetings);
        m_selectedId = selectedId;
        m_names = std::move(names);
        if (!sameRows)
            endResetModel();
        else if (!m_records.empty())
            emit dataChanged(index(0), index(int(m_records.size()) - 1));
    }

    QVariant data(const QModelIndex &index, int role) const override
    {
        const AudioSegmentRecord *row = recordAt(index);
        if (!row)
            return {};
        const AudioSegmentRecord &meeting = *row;
        const auto named = m_names.find(meeting.id);
        const std::optional<std::string> name =
            named == m_names.end() ? std::nullopt : std::optional<std::string>(named->second);
        switch (role) {
        case Qt::DisplayRole:
            return QString::fromStdString(WorkspaceRowText::meetingTitle(name, meeting.meetingApp));
        case SuperMeetingList::symbolRole:
            return QString::fromLatin1(WorkspaceRowText::meetingSymbol(name));
        case SuperMeetingList::durationRole:
            return meeting.duration ? QString::fromStdString(WorkspaceRowText::rowDuration(*meeting.duration)) : QString();
        case SuperMeetingList::dateRole: {
            const auto start = TimeFormatting::parseIso8601(meeting.startTime);
            return start ? QString::fromStdString(DateFormatting::format(*start, DateFormatting::mediumDateShortTimePattern))
                         : QString();
        }
        case SuperMeetingList::isSelectedRole:
            return isSelected(meeting);
        case SuperMeetingList::idRole:
            return qint64(meeting.id);
        default:
            return {};
        }
    }

private:
    std::map<std::int64_t, std::string> m_names;
};

class MeetingRowDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        return {option.rect.width(), rowHeight};
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRect row = option.rect.adjusted(4, 1, -4, -1);
        if (index.data(SuperMeetingList::isSelectedRole).toBool())
            WorkspaceStyle::paintSelectedRow(painter, row, option.palette, 6);
        const QRect content = row.adjusted(8, 6, -8, -6);
        const QRect tile(content.left(), content.center().y() - 18, 36, 36);
        QColor tint = PopoverStyle::purple();
        tint.setAlphaF(0.15);
        painter->setPen(Qt::NoPen);
        painter->setBrush(tint);
        painter->drawRoundedRect(tile, 6, 6);
        const QFont caption = PopoverStyle::font(PopoverStyle::TextStyle::caption);
        const QPixmap icon = SymbolImage::pixmap(index.data(SuperMeetingList::symbolRole).toString().toStdString(),
                                                 PopoverStyle::purple(), 14, painter->device()->devicePixelRatioF());
        painter->drawPixmap(QRect(tile.center() - QPoint(6, 6), QSize(14, 14)), icon);

        const QFont small = PopoverStyle::font(PopoverStyle::TextStyle::caption2);
        const QFontMetrics smallMetrics(small);
        const int textLeft = tile.right() + 9;
        const QString duration = index.data(SuperMeetingList::durationRole).toString();
        const int durationWidth = duration.isEmpty() ? 0 : smallMetrics.horizontalAdvance(duration) + 6;
        const QColor secondary = option.palette.color(QPalette::PlaceholderText);
        const QString date = index.data(SuperMeetingList::dateRole).toString();

        QFont title = caption;
        title.setWeight(QFont::Medium);
        const QFontMetrics titleMetrics(title);
        const int titleWidth = std::max(0, content.right() - textLeft - durationWidth);
        QRect titleBox(textLeft, content.top(), titleWidth, 2 * titleMetrics.lineSpacing());
        QString text = index.data(Qt::DisplayRole).toString();
        const QRect needed = titleMetrics.boundingRect(titleBox, Qt::TextWordWrap, text);
        const int titleHeight = std::min(needed.height(), titleBox.height());
        const int blockHeight = titleHeight + (date.isEmpty() ? 0 : 2 + smallMetrics.height());
        titleBox.moveTop(content.center().y() - blockHeight / 2);
        titleBox.setHeight(titleHeight);
        if (needed.height() > titleBox.height())
            text = titleMetrics.elidedText(text, Qt::ElideRight, titleWidth * 2 - titleMetrics.averageCharWidth());
        painter->setFont(title);
        painter->setPen(option.palette.color(QPalette::Text));
        painter->drawText(titleBox, Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, text);
        painter->setFont(small);
        painter->setPen(secondary);
        if (!duration.isEmpty())
            painter->drawText(QRect(content.right() - durationWidth, titleBox.top(), durationWidth, smallMetrics.height()),
                              Qt::AlignRight | Qt::AlignTop, duration);
        if (!date.isEmpty())
            painter->drawText(QRect(textLeft, titleBox.bottom() + 3, content.right() - textLeft, smallMetrics.height()),
                              Qt::AlignLeft | Qt::AlignTop, date);
        painter->restore();
    }
};

} // namespace

SuperMeetingList::SuperMeetingList(QWidget *parent)
    : QListView(parent)
{
    setUpWorkspaceList(*this, new MeetingRowsModel(this), new MeetingRowDelegate(this),
                       [this](const AudioSegmentRecord &meeting) { emit meetingClicked(meeting); });
    setUniformItemSizes(true);
}

void SuperMeetingList::setMeetings(std::vector<AudioSegmentRecord> meetings, std::optional<std::int64_t> selectedId,
                                   std::map<std::int64_t, std::string> names)
{
    static_cast<MeetingRowsModel *>(model())->set(std::move(meetings), selectedId, std::move(names));
}
