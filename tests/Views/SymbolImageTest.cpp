#include "LayoutChecks.h"

#include "Views/PopoverStyle.h"
#include "Views/SymbolImage.h"

#include <QImage>
#include <QLabel>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

namespace {

TEST(SymbolImage, EverySymbolOfTheTableShowsARealIconWithoutADesktopTheme)
{
    // No theme named at all, and a theme that has none of the symbols.
    for (const QString &desktopTheme : {QString(), QStringLiteral("hicolor")}) {
        QIcon::setThemeName(desktopTheme);
        for (const std::string_view symbol : SymbolImage::symbolNames()) {
            SCOPED_TRACE(desktopTheme.toStdString() + " " + std::string(symbol));
            const QString name = SymbolImage::themeName(symbol);
            ASSERT_FALSE(name.isEmpty());
            const QIcon icon = SymbolImage::icon(symbol);
            ASSERT_FALSE(icon.isNull());
            EXPECT_FALSE(icon.pixmap(16, 16).isNull());
            // Loaded from the theme under its own name, not from a stand-in.
            EXPECT_EQ(icon.name(), name);
            EXPECT_TRUE(LayoutChecks::drawsSomething(SymbolImage::pixmap(symbol, Qt::black, 16)));
        }
    }
}

TEST(SymbolImage, OnlyTheSymbolsMeantToShareAPictureShareOne)
{
    // The microphone's two and the three of a person are one picture each.
    const std::vector<std::set<std::string_view>> sharing = {
        {"mic", "mic.fill"},
        {"person.crop.circle", "person.circle", "person.circle.fill"},
    };
    const auto shareAPicture = [&](std::string_view a, std::string_view b) {
        return std::any_of(sharing.begin(), sharing.end(),
                           [&](const std::set<std::string_view> &group) { return group.contains(a) && group.contains(b); });
    };
    const std::vector<std::string_view> symbols = SymbolImage::symbolNames();
    for (std::size_t i = 0; i < symbols.size(); ++i)
        for (std::size_t j = i + 1; j < symbols.size(); ++j)
            EXPECT_EQ(SymbolImage::themeName(symbols[i]) == SymbolImage::themeName(symbols[j]),
                      shareAPicture(symbols[i], symbols[j]))
                << symbols[i] << " and " << symbols[j];
}

TEST(SymbolImage, TintedSymbolsKeepTheirColourAndSize)
{
    LayoutChecks::useNoDesktopIconTheme();
    const QColor purple(175, 82, 222);
    const QPixmap pixmap = SymbolImage::pixmap("waveform", purple, 20, 2.0);
    ASSERT_FALSE(pixmap.isNull());
    EXPECT_EQ(pixmap.size(), QSize(40, 40));
    EXPECT_EQ(pixmap.deviceIndependentSize(), QSizeF(20, 20));
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            if (qAlpha(pixel) < 255)
                continue;
            ++opaque;
            EXPECT_EQ(QColor(pixel).rgb(), purple.rgb()) << x << "," << y;
        }
    }
    EXPECT_GT(opaque, 20);

    const QIcon icon = SymbolImage::tintedIcon("star.fill", Qt::red);
    ASSERT_FALSE(icon.isNull());
    EXPECT_TRUE(LayoutChecks::drawsSomething(icon.pixmap(24, 24)));
}

TEST(SymbolImage, ANameOutsideTheTableShowsNothingRatherThanAStandIn)
{
    EXPECT_TRUE(SymbolImage::themeName("no.such.symbol").isEmpty());
    EXPECT_TRUE(SymbolImage::icon("no.such.symbol").isNull());
    EXPECT_TRUE(SymbolImage::pixmap("no.such.symbol", Qt::black, 16).isNull());
    const std::unique_ptr<QLabel> label(PopoverStyle::symbol("no.such.symbol", Qt::black, nullptr));
    EXPECT_TRUE(label->pixmap().isNull());
    EXPECT_EQ(label->size(), QSize(14, 14));

    const std::unique_ptr<QLabel> known(PopoverStyle::symbol("gearshape", Qt::black, nullptr, 18));
    EXPECT_TRUE(LayoutChecks::drawsSomething(known->pixmap()));
    EXPECT_EQ(known->objectName(), QStringLiteral("gearshape"));
}

} // namespace
