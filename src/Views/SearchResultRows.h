#pragma once

#include "Views/SearchModels.h"
#include "Views/SearchStyle.h"

#include <QTextCharFormat>
#include <QWidget>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QLabel;
class QTextLayout;

// Text in runs of their own formats, wrapped as one paragraph and cut after a
// number of lines with an ellipsis. A stretch of the text can be kept in view:
// when the lines would end before it, the text is shown from a word before it
// instead, after a leading ellipsis. The text is never read as markup.
class StyledText : public QWidget
{
public:
    struct Run
    {
        QString text;
        QTextCharFormat format;
    };

    explicit StyledText(QWidget *parent = nullptr);

    void setRuns(std::vector<Run> runs);
    const std::vector<Run> &runs() const { return m_runs; }
    // The runs' texts joined.
    QString text() const;
    void setLineLimit(int lines);
    int lineLimit() const { return m_lineLimit; }
    // The stretch of text() (in its characters) that a cut keeps in view; none
    // when `length` is 0.
    void setKeptInView(int start, int length);
    // The lines shown at a width, the last one ending in "…" when the text was cut.
    QStringList shownLines(int width) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    struct Laid;
    Laid layOut(int width) const;
    // The text from character `from` on, after an ellipsis when `from` is not 0.
    Laid layOutFrom(int width, int from) const;

    std::vector<Run> m_runs;
    int m_lineLimit = 0; // 0: no limit
    int m_keptStart = 0;
    int m_keptLength = 0;
};

// A full-text snippet with its matched words emphasised: only "<mark>" and
// "</mark>" are markup; everything else is shown as typed. The first match is
// kept in view.
class HighlightedText : public StyledText
{
public:
    struct TextPart
    {
        std::string text;
        bool isHighlighted = false;
        friend bool operator==(const TextPart &, const TextPart &) = default;
    };

    explicit HighlightedText(const std::string &html, QWidget *parent = nullptr);

    static std::vector<TextPart> parseHighlightedText(std::string_view html);
};

namespace SnippetText {
// The snippet with every "<mark>" and then every "</mark>" removed.
std::string flattened(std::string_view snippet);
// Where the first marked stretch lies in the flattened snippet, in its
// characters (UTF-16 units): start and length. None without a closed mark.
std::optional<std::pair<int, int>> firstMark(std::string_view snippet);
} // namespace SnippetText

// One group of screen hits in the results list: its representative's thumbnail
// slot, application, further-match count, time, window title and snippet.
class SearchResultRow : public RoundedBox
{
    Q_OBJECT

public:
    SearchResultRow(const SearchResultItem &result, bool isSelected, int additionalMatches, QWidget *parent = nullptr);

    std::int64_t resultId() const { return m_resultId; }
    bool isSelected() const { return m_isSelected; }
    void setSelected(bool selected);

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    std::int64_t m_resultId = 0;
    bool m_isSelected = false;
};

// One transcript hit: time, recording length, offset badge and the highlighted snippet.
class TranscriptResultRow : public RoundedBox
{
    Q_OBJECT

public:
    explicit TranscriptResultRow(const TranscriptResultItem &result, QWidget *parent = nullptr);

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
};
