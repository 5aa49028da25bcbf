#include "Views/HelpContentView.h"

#include "Views/LinkButton.h"
#include "Views/PopoverStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

using PopoverStyle::TextStyle;

enum class Weight { regular, semibold, bold };

// A wrapping plain-text paragraph.
QLabel *text(const QString &content, QWidget *parent, const QColor &color = QColor(), Weight weight = Weight::regular)
{
    QLabel *label = PopoverStyle::label(content, TextStyle::body, parent, color);
    QFont font = label->font();
    if (weight == Weight::semibold)
        font.setWeight(QFont::DemiBold);
    else if (weight == Weight::bold)
        font.setBold(true);
    label->setFont(font);
    label->setWordWrap(true);
    return label;
}

QLabel *secondary(const QString &content, QWidget *parent)
{
    return text(content, parent, PopoverStyle::secondary());
}

// One paragraph that leads with a word in its own weight and holds a link to
// another article: a single wrapping label, so that its words, the link and
// what follows the link break into lines together at any width. The link is
// bound to the word before it and to what follows it, so that it never makes
// a line of its own. The texts are the program's own; the link is drawn like
// the articles' link buttons.
QLabel *paragraphWithLink(const QString &lead, Weight leadWeight, const QString &before, const QString &linkText,
                          const QString &after, QWidget *parent)
{
    const auto span = [](const QString &content, const QString &style) {
        return QStringLiteral("<span style=\"%1\">%2</span>").arg(style, content.toHtmlEscaped());
    };
    const QString nonBreaking = QStringLiteral("&nbsp;");
    const QString secondary = QStringLiteral("color: %1;").arg(PopoverStyle::secondary().name());
    const QString weight = QStringLiteral("font-weight: %1;").arg(leadWeight == Weight::bold ? 700 : 600);
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::RichText);
    label->setFont(PopoverStyle::font(TextStyle::body));
    label->setWordWrap(true);
    const QString link = QStringLiteral("<a href=\"article\" style=\"color: %1; text-decoration: none;\">%2</a>")
                             .arg(label->palette().color(QPalette::Link).name(),
                                  linkText.toHtmlEscaped().replace(QLatin1Char(' '), nonBreaking));
    label->setText(span(lead, weight) + QLatin1Char(' ') + span(before, secondary) + nonBreaking + link +
                   span(after, secondary));
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    return label;
}

// A label that keeps its text on one line (the short parts of a line of several).
QLabel *unwrapped(QLabel *label)
{
    label->setWordWrap(false);
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    return label;
}

// A column as wide as its parent gives it: its wrapping paragraphs take that
// width and the height their lines need there.
QVBoxLayout *column(QWidget *widget, int spacing, int leadingInset = 0)
{
    auto *layout = new QVBoxLayout(widget);
    layout->setContentsMargins(leadingInset, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// A line of short parts; a wrapping part takes the room the others leave and
// the lines it needs there.
QHBoxLayout *line(QWidget *widget, int spacing = -1)
{
    auto *layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    if (spacing >= 0)
        layout->setSpacing(spacing);
    return layout;
}

} // namespace

HelpContentView::HelpContentView(HelpArticle article, std::function<void(HelpArticle)> openArticle, QWidget *parent)
    : QWidget(parent), m_article(article), m_openArticle(std::move(openArticle))
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    outer->addWidget(scroll);

    auto *content = new QWidget(scroll);
    auto *stack = new QVBoxLayout(content);
    stack->setContentsMargins(24, 24, 24, 24);
    stack->setSpacing(16);
    QLabel *title = text(helpArticleTitle(article), content, QColor(), Weight::bold);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.35);
    title->setFont(titleFont);
    title->setObjectName(QStringLiteral("helpTitle"));
    stack->addWidget(title);
    stack->addWidget(PopoverStyle::divider(content));
    stack->addWidget(articleContent());
    stack->addStretch(1);
    scroll->setWidget(content);
}

QWidget *HelpContentView::articleContent()
{
    switch (m_article) {
    case HelpArticle::limitations:
        return limitationsContent();
    case HelpArticle::privateBrowsing:
        return privateBrowsingContent();
    case HelpArticle::audioCaptureSource:
        return audioCaptureSourceContent();
    case HelpArticle::echoTroubleshooting:
        return echoTroubleshootingContent();
    }
    return new QWidget(this);
}

QWidget *HelpContentView::link(const QString &label, HelpArticle target)
{
    auto *button = new LinkButton(label, this);
    QObject::connect(button, &QPushButton::clicked, this, [this, target] {
        if (m_openArticle)
            m_openArticle(target);
    });
    return button;
}

void HelpContentView::connectLink(QLabel *paragraph, HelpArticle target)
{
    QObject::connect(paragraph, &QLabel::linkActivated, this, [this, target] {
        if (m_openArticle)
            m_openArticle(target);
    });
}

QWidget *HelpContentView::limitationsContent()
{
    auto *content = new QWidget(this);
    QVBoxLayout *stack = column(content, 16);
    stack->addWidget(secondary(QStringLiteral("Unfortunately there are certain circumstances where the behavior of "
                                              "these features are likely not what you expect. The situations are:"),
                               content));
    auto *list = new QWidget(content);
    QVBoxLayout *items = column(list, 12);
    items->addWidget(limitationItem(1, QStringLiteral("Applicable to private browsing:"),
                                    QStringLiteral("Excluding private browsing windows is only supported when the "
                                                   "system language is set to English and for the following browsers: "
                                                   "Chrome, Firefox.")));
    items->addWidget(limitationItem(
        2, QStringLiteral("Applicable to excluding apps & private browsing:"),
        QStringLiteral("When using features like your desktop's window overview (such as the Activities overview of "
                       "GNOME or the Overview of KDE Plasma) all apps visible (including excluded apps) may show up in "
                       "the recording.")));
    items->addWidget(limitationItem(
        3, QStringLiteral("Applicable to excluding apps only:"),
        QStringLiteral("When using built-in extensions to Chrome, like 1Password. Even if you select 1Password as an "
                       "app to be excluded, Lumora will still record it if it shows up as a Chrome extension in the "
                       "browser.")));
    items->addWidget(limitationItem(
        4, QStringLiteral("Applicable to videos being played in picture-in-picture mode:"),
        QStringLiteral("When playing videos from an incognito browser in picture-in-picture mode, Lumora will still "
                       "record the video since it is no longer part of the incognito browser.")));
    stack->addWidget(list);
    stack->addWidget(PopoverStyle::divider(content));
    // The link's long title goes under "See:", so that it fits the narrowest window.
    auto *see = new QWidget(content);
    QVBoxLayout *seeColumn = column(see, 4);
    seeColumn->addWidget(secondary(QStringLiteral("See:"), see));
    seeColumn->addWidget(link(QStringLiteral("How can I exclude certain apps from being recorded?"),
                              HelpArticle::privateBrowsing),
                         0, Qt::AlignLeft);
    stack->addWidget(see);
    return content;
}

QWidget *HelpContentView::limitationItem(int number, const QString &title, const QString &description)
{
    auto *item = new QWidget(this);
    auto *row = new QHBoxLayout(item);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    QLabel *mark = text(QString::number(number) + QLatin1Char('.'), item, QColor(), Weight::semibold);
    mark->setWordWrap(false);
    mark->setFixedWidth(20);
    mark->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    row->addWidget(mark, 0, Qt::AlignTop);
    auto *texts = new QWidget(item);
    QVBoxLayout *stack = column(texts, 4);
    stack->addWidget(text(title, texts, QColor(), Weight::semibold));
    stack->addWidget(secondary(description, texts));
    row->addWidget(texts, 1, Qt::AlignTop);
    return item;
}

QWidget *HelpContentView::privateBrowsingContent()
{
    auto *content = new QWidget(this);
    QVBoxLayout *stack = column(content, 16);
    QLabel *important = paragraphWithLink(QStringLiteral("Important:"), Weight::bold,
                                           QStringLiteral("this feature has limitations should be aware of."),
                                           QStringLiteral("See this article"), QStringLiteral("."), content);
    connectLink(important, HelpArticle::limitations);
    stack->addWidget(important);
    stack->addWidget(secondary(
        QStringLiteral("You can tell Lumora which specific apps you don't want to record by going to \"Settings\" and "
                       "then \"Screen\". Excluding apps does not change anything retroactively. By default, we "
                       "exclude incognito and private windows for the following browsers:"),
        content));
    auto *browsers = new QWidget(content);
    QVBoxLayout *list = column(browsers, 8, 16);
    for (const char *name : {"Chrome", "Firefox"})
        list->addWidget(browserItem(QString::fromLatin1(name)));
    stack->addWidget(browsers);
    return content;
}

QWidget *HelpContentView::browserItem(const QString &name)
{
    auto *item = new QWidget(this);
    QHBoxLayout *row = line(item, 8);
    row->addWidget(PopoverStyle::symbol("checkmark.circle.fill", PopoverStyle::green(), item));
    row->addWidget(unwrapped(text(name, item)));
    row->addStretch(1);
    return item;
}

QWidget *HelpContentView::audioCaptureSourceContent()
{
    auto *content = new QWidget(this);
    QVBoxLayout *stack = column(content, 16);
    stack->addWidget(secondary(QStringLiteral("When recording meeting audio, you can choose what to capture:"), content));
    auto *options = new QWidget(content);
    QVBoxLayout *blocks = column(options, 16);
    blocks->addWidget(audioCaptureOption(
        QStringLiteral("Automatic (Recommended)"),
        QStringLiteral("Records both microphone and system audio for full speaker attribution (\"You\" vs "
                       "\"Others\"). With headphones, audio is cleanly separated. Without headphones, echo "
                       "cancellation is applied automatically."),
        true));
    blocks->addWidget(audioCaptureOption(QStringLiteral("Microphone only"),
                                         QStringLiteral("Only records your voice through the microphone. Use this "
                                                        "when you only need to capture what you said."),
                                         false));
    blocks->addWidget(audioCaptureOption(
        QStringLiteral("System audio only"),
        QStringLiteral("Only records what comes through your speakers (remote participants). Your voice won't be "
                       "recorded. Use this when you only need to capture what others said."),
        false));
    stack->addWidget(options);
    stack->addWidget(PopoverStyle::divider(content));

    auto *echo = new QWidget(content);
    QVBoxLayout *echoStack = column(echo, 8);
    auto *heading = new QWidget(echo);
    QHBoxLayout *headingLine = line(heading, 4);
    headingLine->addWidget(PopoverStyle::symbol("waveform", PopoverStyle::blue(), heading));
    headingLine->addWidget(unwrapped(text(QStringLiteral("Echo cancellation:"), heading, QColor(), Weight::semibold)));
    headingLine->addStretch(1);
    echoStack->addWidget(heading);
    echoStack->addWidget(secondary(
        QStringLiteral("Without headphones, your microphone picks up audio from your speakers (echo). Lumora "
                       "automatically detects this and applies echo cancellation to remove the duplicate audio before "
                       "transcription, so you get clean \"You\" and \"Others\" labels regardless of your audio setup."),
        echo));
    stack->addWidget(echo);
    stack->addWidget(PopoverStyle::divider(content));

    QLabel *tip = paragraphWithLink(QStringLiteral("Tip:"), Weight::semibold,
                                     QStringLiteral("If you're getting echo or duplicates, see:"),
                                     QStringLiteral("Troubleshooting echo"), QString(), content);
    connectLink(tip, HelpArticle::echoTroubleshooting);
    stack->addWidget(tip);
    return content;
}

QWidget *HelpContentView::audioCaptureOption(const QString &title, const QString &description, bool recommended)
{
    auto *block = new QWidget(this);
    QVBoxLayout *stack = column(block, 4);
    auto *heading = new QWidget(block);
    QHBoxLayout *headingLine = line(heading);
    headingLine->addWidget(unwrapped(text(title, heading, QColor(), Weight::semibold)));
    if (recommended) {
        QLabel *badge = PopoverStyle::label(QStringLiteral("Recommended"), TextStyle::caption, heading,
                                            PopoverStyle::green());
        badge->setObjectName(QStringLiteral("recommendedBadge"));
        badge->setContentsMargins(6, 2, 6, 2);
        PopoverStyle::setTintedBackground(badge, PopoverStyle::green(), 0.2, 4);
        badge->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        headingLine->addWidget(badge);
    }
    headingLine->addStretch(1);
    stack->addWidget(heading);
    stack->addWidget(secondary(description, block));
    return block;
}

QWidget *HelpContentView::echoTroubleshootingContent()
{
    auto *content = new QWidget(this);
    QVBoxLayout *stack = column(content, 16);
    stack->addWidget(secondary(
        QStringLiteral("If your transcript shows the same text twice, or you hear echo when playing back audio:"),
        content));

    auto *body = new QWidget(content);
    QVBoxLayout *bodyStack = column(body, 12);
    auto *cause = new QWidget(body);
    QVBoxLayout *causeStack = column(cause, 4);
    causeStack->addWidget(text(QStringLiteral("Cause"), cause, QColor(), Weight::semibold));
    causeStack->addWidget(secondary(
        QStringLiteral("When using speakers (not headphones), your microphone picks up audio from the speakers. This "
                       "means remote participants get recorded twice: once from system audio, and again through your "
                       "microphone."),
        cause));
    bodyStack->addWidget(cause);
    bodyStack->addWidget(PopoverStyle::divider(body));

    auto *solution = new QWidget(body);
    QVBoxLayout *solutionStack = column(solution, 8);
    solutionStack->addWidget(text(QStringLiteral("Solution"), solution, QColor(), Weight::semibold));
    solutionStack->addWidget(
        secondary(QStringLiteral("Go to Settings > Audio and set \"Capture Source\" to:"), solution));
    auto *options = new QWidget(solution);
    QVBoxLayout *optionList = column(options, 4, 8);
    struct Option
    {
        const char *symbol;
        QColor color;
        const char *name;
        const char *explanation;
    };
    const Option rows[] = {
        {"wand.and.stars", PopoverStyle::green(), "Automatic (Recommended)", "— automatically detects headphones"},
        {"mic.fill", PopoverStyle::blue(), "Microphone only", "— always records just your voice"},
        {"speaker.wave.2.fill", PopoverStyle::blue(), "System audio only", "— always records just remote participants"},
    };
    for (const Option &option : rows) {
        auto *row = new QWidget(options);
        QHBoxLayout *rowLine = line(row, 8);
        rowLine->addWidget(PopoverStyle::symbol(option.symbol, option.color, row));
        rowLine->addWidget(unwrapped(text(QString::fromUtf8(option.name), row)));
        rowLine->addWidget(secondary(QString::fromUtf8(option.explanation), row), 1);
        rowLine->addStretch(1);
        optionList->addWidget(row);
    }
    solutionStack->addWidget(options);
    bodyStack->addWidget(solution);
    bodyStack->addWidget(PopoverStyle::divider(body));
    QLabel *advice = secondary(QStringLiteral("Automatic mode is recommended as it detects when you connect headphones "
                                              "and adjusts accordingly."),
                               body);
    QFont callout = advice->font();
    callout.setPointSizeF(callout.pointSizeF() * 0.95);
    advice->setFont(callout);
    bodyStack->addWidget(advice);
    stack->addWidget(body);

    auto *seeAlso = new QWidget(content);
    QHBoxLayout *seeLine = line(seeAlso);
    seeLine->addWidget(unwrapped(secondary(QStringLiteral("See also:"), seeAlso)));
    seeLine->addWidget(link(QStringLiteral("Which audio source should I choose?"), HelpArticle::audioCaptureSource));
    seeLine->addStretch(1);
    stack->addWidget(seeAlso);
    return content;
}
