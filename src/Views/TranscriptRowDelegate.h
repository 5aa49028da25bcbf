#pragma once

#include <QColor>
#include <QStyledItemDelegate>

#include <string_view>
#include <vector>

class QTextLayout;
class TranscriptListModel;

// Draws one transcript row of the review window: the start time in a column of
// its own, the speaker in its colour and the text, plain, with the search's
// marks as formats (a transcript that looks like markup is shown as typed). The
// row under the playback position is tinted, the current match outlined.
class TranscriptRowDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    explicit TranscriptRowDelegate(const TranscriptListModel &model, QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // The colour of a speaker label: "You…" blue; "Others…", "Other…" and
    // "Speaker…" by the number at their end (1 orange, 2 purple, … 7 brown, then
    // round again; none or below 1 orange); any other label purple.
    static QColor speakerColor(std::string_view speaker);
    // The seven colours of numbered speakers, in order.
    static QColor paletteColor(int index);
    // The mark behind a match: orange in the current match's row, else yellow.
    static QColor markColor(bool currentMatch);

    static constexpr int offsetColumnWidth = 45;
    static constexpr int horizontalPadding = 8;
    static constexpr int verticalPadding = 4;

private:
    // Lays the text out in `width`; its height.
    static qreal layoutText(QTextLayout &layout, qreal width);
    int textWidth(const QStyleOptionViewItem &option) const;

    const TranscriptListModel &m_model;
    // Each row's measured height at `m_measuredWidth` (0: not measured yet), so
    // that a row is laid out once per width and the list's passes over
    // thousands of rows stay cheap; cleared when the rows or the width change.
    mutable std::vector<int> m_heights;
    mutable int m_measuredWidth = -1;
};
