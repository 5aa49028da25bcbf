// Recognition of a text-dense screen at both levels, on one core.
#include "Platform/Media/TextRecognizer.h"

#include <benchmark/benchmark.h>

#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Screen
{
    Image image;
    std::vector<std::string> words;
};

// Two columns of 60 lines of 13-pixel DejaVu Sans text, as a busy editor or terminal.
const Screen &denseScreen()
{
    static const Screen screen = [] {
        static const char *vocabulary[] = {
            "alpha",   "network", "buffer",  "report",  "meeting", "schedule", "invoice", "project",
            "window",  "terminal", "search", "record",  "private", "status",   "update",  "config",
            "review",  "budget",  "release", "quarter", "design",  "customer", "payment", "service",
            "browser", "account", "folder",  "message", "editor",  "keyboard", "Friday",  "4096",
            "v2.1",    "total:",  "(draft)", "user@host", "2025-03-07", "OK"};
        const int vocabularySize = int(sizeof vocabulary / sizeof *vocabulary);
        QImage canvas(1920, 1080, QImage::Format_ARGB32);
        canvas.fill(Qt::white);
        QPainter painter(&canvas);
        QFont font("DejaVu Sans");
        font.setPixelSize(13);
        painter.setFont(font);
        painter.setPen(Qt::black);
        Screen result;
        unsigned seed = 7;
        for (int line = 0; line < 60; ++line) {
            for (int column = 0; column < 2; ++column) {
                std::string text;
                for (int word = 0; word < 11; ++word) {
                    seed = seed * 1103515245u + 12345u;
                    const std::string chosen = vocabulary[(seed >> 16) % vocabularySize];
                    text += (word ? " " : "") + chosen;
                    result.words.push_back(chosen);
                }
                painter.drawText(20 + column * 950, 29 + line * 17, QString::fromStdString(text));
            }
        }
        painter.end();
        result.image.width = canvas.width();
        result.image.height = canvas.height();
        result.image.bytesPerRow = int(canvas.bytesPerLine());
        result.image.pixels.assign(canvas.constBits(), canvas.constBits() + canvas.sizeInBytes());
        return result;
    }();
    return screen;
}

// Share of the drawn words found, each recognised word used at most once.
double wordsRight(const Screen &screen, const std::vector<TextObservation> &lines)
{
    std::map<std::string, int> found;
    for (const TextObservation &line : lines) {
        std::istringstream words(line.text);
        std::string word;
        while (words >> word)
            ++found[word];
    }
    int right = 0;
    for (const std::string &word : screen.words)
        if (found[word] > 0) {
            --found[word];
            ++right;
        }
    return double(right) / double(screen.words.size());
}

void recognise(benchmark::State &state, TextRecognizer::Level level)
{
    const Screen &screen = denseScreen();
    TextRecognizer::recognize(Image::filled(64, 32, 255, 255, 255), level, true); // loads the model
    double share = 0;
    for (auto _ : state) {
        const auto lines = TextRecognizer::recognize(screen.image, level, true);
        if (!lines) {
            state.SkipWithError("recognition failed");
            return;
        }
        share = wordsRight(screen, *lines);
    }
    state.counters["words_right_percent"] = share * 100;
    state.counters["words"] = double(screen.words.size());
}

void BM_RecogniseDenseScreenAccurate(benchmark::State &state)
{
    recognise(state, TextRecognizer::Level::accurate);
}
void BM_RecogniseDenseScreenFast(benchmark::State &state)
{
    recognise(state, TextRecognizer::Level::fast);
}
BENCHMARK(BM_RecogniseDenseScreenAccurate)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RecogniseDenseScreenFast)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    // Recognition runs as the workers run it: one OpenMP thread. The runtime reads
    // the limit when it starts, so the benchmark starts itself again with it set.
    if (!std::getenv("OMP_THREAD_LIMIT")) {
        ::setenv("OMP_THREAD_LIMIT", "1", 1);
        ::execv("/proc/self/exe", argv);
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
