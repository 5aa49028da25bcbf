#include "Views/TranscriptBlockList.h"

#include "Views/PopoverStyle.h"
#include "Views/SuperUserViewModel.h"
#include "Views/SymbolImage.h"
#include "Views/WorkspaceRowText.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QStyledItemDelegate>

namespace {

constexpr int horizontalInset = 12;
constexpr int menuButtonWidth = 20;

QColor colorOf(WorkspaceRowText::SpeakerColor color, const QPalette &palette)
{
    using C = WorkspaceRowText::SpeakerColor;
    switch (color) {
    case C::blue: return PopoverStyle::blue();
    case C::orange: return PopoverStyle::orange();
    case C::purple: return PopoverStyle::purple();
    case C::green: return PopoverStyle::green();
    case C::pink: return QColor(255, 45, 85);
    case C::teal: return QColor(48, 176, 199);
    case C::indigo: return QColor(88, 86, 214);
    case C::brown: return QColor(162, 132, 94);
    case C::secondary: break;
    }
    return palette.color(QPalette::PlaceholderText);
}

QFont speakerFont()
{
    QFont font = PopoverStyle::font(PopoverStyle::TextStyle::caption);
    font.setWeight(QFont::DemiBold);
    return font;
}

// The model's transcript rows as list rows; every text is worked out when a row
// is painted, so a reload costs nothing for rows off screen.
class BlockRowsModel : public QAbstractListModel
{
public:
    BlockRowsModel(SuperUserViewModel &model, QObject *parent)
        : QAbstractListModel(parent),
          m_model(model)
    {
        const auto reset = [this] {
            beginResetModel();
            endResetModel();
        };
        connect(&model, &SuperUserViewModel::meetingTranscriptsChanged, this, reset);
        // The shown names follow the attributions and the owner contact.
        const auto renamed = [this] {
            if (rowCount({}) > 0)
                emit dataChanged(index(0), index(rowCount({}) - 1));
        };
        connect(&model, &SuperUserViewModel::attributionsChanged, this, renamed);
        connect(&model, &SuperUserViewModel::attendeesChanged, this, renamed);
    }

    int rowCount(const QModelIndex &parent) const override
    {
        return parent.isValid() ? 0 : int(m_model.meetingTranscripts().size());
    }

    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!index.isValid() || index.row() >= rowCount({}))
            return {};
        const TranscriptRecord &row = m_model.meetingTranscripts()[std::size_t(index.row())];
        const auto attribution = m_model.attributions().find(row.id);
        const bool attributed = attribution != m_model.attributions().end();
        switch (role) {
        case Qt::DisplayRole:
            return QString::fromStdString(row.text);
        case TranscriptBlockList::speakerRole: {
            const std::optional<SuperAttendee> owner = m_model.ownerAttendee();
            return QString::fromStdString(WorkspaceRowText::displaySpeaker(
                row.speaker, attributed ? std::optional<std::string>(attribution->second.attendeeName) : std::nullopt,
                owner ? std::optional<std::string>(owner->name) : std::nullopt));
        }
        case TranscriptBlockList::speakerColorRole:
            return colorOf(WorkspaceRowText::speakerColor(row.speaker, attributed), QApplication::palette());
        case TranscriptBlockList::timeRole:
            return QString::fromStdString(WorkspaceRowText::timestamp(row.startOffset));
        case TranscriptBlockList::isAttributedRole:
            return attributed;
        case TranscriptBlockList::idRole:
            return qint64(row.id);
        default:
            return {};
        }
    }

private:
    SuperUserViewModel &m_model;
};

class BlockDelegate : public QStyledItemDelegate
{
public:
    explicit BlockDelegate(QListView *view)
        : QStyledItemDelegate(view),
          m_view(view)
    {
    }

    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const override
    {
        const int width = textWidth();
        const QFontMetrics body(QApplication::font());
        const QRect text = body.boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap,
                                             index.data(Qt::DisplayRole).toString());
        return {m_view->viewport()->width(), 4 + headerHeight() + 4 + text.height() + 4};
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        painter->save();
        if (option.state & QStyle::State_Selected) {
            QColor accent = option.palette.color(QPalette::Highlight);
            accent.setAlphaF(0.15);
            painter->fillRect(option.rect, accent);
        }
        const QRect content = option.rect.adjusted(horizontalInset, 4, -horizontalInset, -4);
        const QFont speaker = speakerFont();
        const QFont time = PopoverStyle::font(PopoverStyle::TextStyle::caption2);
        const QString name = index.data(TranscriptBlockList::speakerRole).toString();
        const QFontMetrics speakerMetrics(speaker);
        const int header = headerHeight();
        const QString shownName = speakerMetrics.elidedText(name, Qt::ElideRight, content.width() / 2);
        const int nameWidth = speakerMetrics.horizontalAdvance(shownName);
        painter->setFont(speaker);
        painter->setPen(index.data(TranscriptBlockList::speakerColorRole).value<QColor>());
        painter->drawText(QRect(content.left(), content.top(), nameWidth, header), Qt::AlignLeft | Qt::AlignVCenter,
                          shownName);
        painter->setFont(time);
        const QColor secondary = option.palette.color(QPalette::PlaceholderText);
        painter->setPen(secondary);
        painter->drawText(QRect(content.left() + nameWidth + 6, content.top(), 100, header),
                          Qt::AlignLeft | Qt::AlignVCenter, index.data(TranscriptBlockList::timeRole).toString());
        const QPixmap icon = SymbolImage::pixmap("person.crop.circle", secondary, 12, painter->device()->devicePixelRatioF());
        painter->drawPixmap(QRect(content.right() - menuButtonWidth / 2 - 6, content.top() + (header - 12) / 2, 12, 12), icon);
        painter->setFont(QApplication::font());
        painter->setPen(option.palette.color(QPalette::Text));
        painter->drawText(QRect(content.left(), content.top() + header + 4, content.width(), content.height() - header - 4),
                          Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, index.data(Qt::DisplayRole).toString());
        painter->restore();
    }

    static int headerHeight() { return std::max(QFontMetrics(speakerFont()).height(), 16); }

private:
    int textWidth() const { return std::max(40, m_view->viewport()->width() - 2 * horizontalInset); }

    QListView *m_view;
};

} // namespace

TranscriptBlockList::TranscriptBlockList(SuperUserViewModel &model, QWidget *parent)
    : QListView(parent),
      m_model(model)
{
    setModel(new BlockRowsModel(model, this));
    setItemDelegate(new BlockDelegate(this));
    setFrameShape(QFrame::NoFrame);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setResizeMode(QListView::Adjust);
    // Rows are measured in batches between events, so a long meeting shows its
    // first screen at once.
    setLayoutMode(QListView::Batched);
    setBatchSize(200);
    viewport()->setAutoFillBackground(false);
}

QRect TranscriptBlockList::menuButtonRect(int row) const
{
    const QRect block = visualRect(model()->index(row, 0));
    return {block.right() - horizontalInset - menuButtonWidth, block.top() + 4, menuButtonWidth,
            BlockDelegate::headerHeight()};
}

std::unique_ptr<QMenu> TranscriptBlockList::attributionMenu(int row)
{
    auto menu = std::make_unique<QMenu>();
    if (row < 0 || row >= int(m_model.meetingTranscripts().size()))
        return menu;
    const std::int64_t transcriptId = m_model.meetingTranscripts()[std::size_t(row)].id;
    SuperUserViewModel *model = &m_model;
    if (m_model.attributions().contains(transcriptId)) {
        menu->addAction(QStringLiteral("Remove Attribution"), this,
                        [model, transcriptId] { model->removeTranscriptAttribution(transcriptId); });
        menu->addSeparator();
    }
    for (const SuperAttendee &attendee : m_model.attendees()) {
        const QString title = QString::fromStdString(attendee.name) + (attendee.isOwner ? QStringLiteral(" (You)") : QString());
        // An action's title treats "&" as a mnemonic mark; names are shown as typed.
        QString shown = title;
        shown.replace(QLatin1Char('&'), QStringLiteral("&&"));
        menu->addAction(shown, this, [model, transcriptId, attendee] { model->attributeTranscript(transcriptId, attendee); });
    }
    return menu;
}

void TranscriptBlockList::mouseReleaseEvent(QMouseEvent *event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton && index.isValid() &&
        menuButtonRect(index.row()).adjusted(-4, -4, 4, 4).contains(event->position().toPoint())) {
        const std::unique_ptr<QMenu> menu = attributionMenu(index.row());
        const QRect button = menuButtonRect(index.row());
        menu->exec(viewport()->mapToGlobal(button.bottomLeft()));
        event->accept();
        return;
    }
    QListView::mouseReleaseEvent(event);
}

void TranscriptBlockList::keyPressEvent(QKeyEvent *event)
{
    if (event != QKeySequence::Copy) {
        QListView::keyPressEvent(event);
        return;
    }
    QModelIndexList chosen = selectionModel()->selectedIndexes();
    std::sort(chosen.begin(), chosen.end(), [](const QModelIndex &a, const QModelIndex &b) { return a.row() < b.row(); });
    QStringList texts;
    for (const QModelIndex &index : chosen)
        texts << index.data(Qt::DisplayRole).toString();
    if (!texts.isEmpty())
        QApplication::clipboard()->setText(texts.join(QLatin1Char('\n')));
    event->accept();
}
