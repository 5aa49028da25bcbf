#include "Views/AttendeeList.h"

#include "Views/PopoverStyle.h"
#include "Views/SymbolImage.h"
#include "Views/WorkspaceRowsModel.h"
#include "Views/WorkspaceStyle.h"

#include <QPainter>
#include <QStyledItemDelegate>

namespace {

class AttendeeRowsModel : public WorkspaceRowsModel<SuperAttendee>
{
public:
    using WorkspaceRowsModel::WorkspaceRowsModel;

    void set(std::vector<SuperAttendee> attendees, std::optional<std::int64_t> selectedId)
    {
        beginResetModel();
        m_records = std::move(attendees);
        m_selectedId = selectedId;
        endResetModel();
    }

    QVariant data(const QModelIndex &index, int role) const override
    {
        const SuperAttendee *row = recordAt(index);
        if (!row)
            return {};
        const SuperAttendee &attendee = *row;
        switch (role) {
        case Qt::DisplayRole:
            return QString::fromStdString(attendee.name);
        case AttendeeList::organizationRole:
            return QString::fromStdString(attendee.organization.value_or(std::string()));
        case AttendeeList::isOwnerRole:
            return attendee.isOwner;
        case AttendeeList::isSelectedRole:
            return isSelected(attendee);
        case AttendeeList::idRole:
            return qint64(attendee.id);
        default:
            return {};
        }
    }
};

QFont badgeFont()
{
    QFont font = PopoverStyle::font(PopoverStyle::TextStyle::caption2, true);
    font.setPixelSize(8);
    return font;
}

class AttendeeRowDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const QFontMetrics name(PopoverStyle::font(PopoverStyle::TextStyle::caption));
        int height = name.height();
        if (!index.data(AttendeeList::organizationRole).toString().isEmpty())
            height += 2 + QFontMetrics(PopoverStyle::font(PopoverStyle::TextStyle::caption2)).height();
        return {option.rect.width(), height + 12 + 2};
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRect row = option.rect.adjusted(4, 1, -4, -1);
        if (index.data(AttendeeList::isSelectedRole).toBool())
            WorkspaceStyle::paintSelectedRow(painter, row, option.palette, 4);
        const QRect content = row.adjusted(8, 6, -8, -6);
        const bool owner = index.data(AttendeeList::isOwnerRole).toBool();
        const QPixmap icon = SymbolImage::pixmap(owner ? "person.circle.fill" : "person.circle",
                                                 owner ? PopoverStyle::blue() : PopoverStyle::purple(), 14,
                                                 painter->device()->devicePixelRatioF());
        painter->drawPixmap(QRect(content.left(), content.center().y() - 7, 14, 14), icon);

        const QFont caption = PopoverStyle::font(PopoverStyle::TextStyle::caption);
        const QFont small = PopoverStyle::font(PopoverStyle::TextStyle::caption2);
        const QString organization = index.data(AttendeeList::organizationRole).toString();
        const int left = content.left() + 14 + 8;
        const int height = QFontMetrics(caption).height() + (organization.isEmpty() ? 0 : 2 + QFontMetrics(small).height());
        int top = content.center().y() - height / 2;
        const QString name = index.data(Qt::DisplayRole).toString();
        painter->setFont(caption);
        painter->setPen(option.palette.color(QPalette::Text));
        const int badgeRoom = owner ? 30 : 0;
        const QString shown = QFontMetrics(caption).elidedText(name, Qt::ElideRight, content.right() - left - badgeRoom);
        const QRect nameBox(left, top, QFontMetrics(caption).horizontalAdvance(shown), QFontMetrics(caption).height());
        painter->drawText(nameBox, Qt::AlignLeft | Qt::AlignVCenter, shown);
        if (owner) {
            const QFont font = badgeFont();
            const QFontMetrics metrics(font);
            const QRect badge(nameBox.right() + 5, nameBox.center().y() - metrics.height() / 2 - 1,
                              metrics.horizontalAdvance(QStringLiteral("YOU")) + 6, metrics.height() + 2);
            QColor tint = PopoverStyle::blue();
            tint.setAlphaF(0.2);
            painter->setPen(Qt::NoPen);
            painter->setBrush(tint);
            painter->drawRoundedRect(badge, 2, 2);
            painter->setFont(font);
            painter->setPen(PopoverStyle::blue());
            painter->drawText(badge, Qt::AlignCenter, QStringLiteral("YOU"));
        }
        if (!organization.isEmpty()) {
            top = nameBox.bottom() + 3;
            painter->setFont(small);
            painter->setPen(option.palette.color(QPalette::PlaceholderText));
            painter->drawText(QRect(left, top, content.right() - left, QFontMetrics(small).height()),
                              Qt::AlignLeft | Qt::AlignVCenter,
                              QFontMetrics(small).elidedText(organization, Qt::ElideRight, content.right() - left));
        }
        painter->restore();
    }
};

} // namespace

AttendeeList::AttendeeList(QWidget *parent)
    : QListView(parent)
{
    setUpWorkspaceList(*this, new AttendeeRowsModel(this), new AttendeeRowDelegate(this),
                       [this](const SuperAttendee &attendee) { emit attendeeClicked(attendee); });
}

void AttendeeList::setAttendees(std::vector<SuperAttendee> attendees, std::optional<std::int64_t> selectedId)
{
    static_cast<AttendeeRowsModel *>(model())->set(std::move(attendees), selectedId);
}
