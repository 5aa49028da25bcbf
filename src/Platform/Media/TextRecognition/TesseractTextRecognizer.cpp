#include "Platform/Core/SharedLibrary.h"
#include "Platform/Media/TextRecognitionBackend.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <map>
#include <memory>
#include <utility>

namespace {

using TextRecognizer::Level;

constexpr const char *fastModelFolder = "/usr/share/tesseract-ocr/5/tessdata";

// The accurate level's model goes with the program's modules (the build puts
// it there), so that it moves with them; empty when the folder is unknown.
const std::string &accurateModelFolder()
{
    static const std::string folder = [] {
        try {
            return (SharedLibrary::moduleFolder() / "tessdata").string();
        } catch (const SharedLibraryError &) {
            return std::string();
        }
    }();
    return folder;
}

struct EngineDeleter
{
    void operator()(tesseract::TessBaseAPI *api) const
    {
        api->End();
        delete api;
    }
};
using Engine = std::unique_ptr<tesseract::TessBaseAPI, EngineDeleter>;

struct TextDeleter
{
    void operator()(char *text) const { delete[] text; }
};

// The engine of this thread for one level and correction switch; nothing when the
// model cannot be loaded (the failure is remembered so that it is not retried on
// every frame).
tesseract::TessBaseAPI *engineFor(Level level, bool languageCorrection)
{
    thread_local std::map<std::pair<Level, bool>, Engine> engines;
    const auto key = std::make_pair(level, languageCorrection);
    if (auto found = engines.find(key); found != engines.end())
        return found->second.get();

    Engine engine(new tesseract::TessBaseAPI());
    // Without correction the word lists are not loaded, so the engine reports
    // what it reads rather than the nearest dictionary word.
    std::vector<std::string> names;
    std::vector<std::string> values;
    if (!languageCorrection) {
        names = {"load_system_dawg", "load_freq_dawg"};
        values = {"0", "0"};
    }
    const std::string folder = level == Level::accurate ? accurateModelFolder() : fastModelFolder;
    if (folder.empty() ||
        engine->Init(folder.c_str(), "eng", tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0)
        engine.reset();
    else
        engine->SetPageSegMode(tesseract::PSM_AUTO);
    return engines.emplace(key, std::move(engine)).first->second.get();
}

// Luminance of each pixel; the engine works on grey levels and one byte per
// pixel is cheaper to hand over than four.
std::vector<unsigned char> greyLevels(const Image &image)
{
    std::vector<unsigned char> grey(std::size_t(image.width) * std::size_t(image.height));
    unsigned char *out = grey.data();
    for (int y = 0; y < image.height; ++y) {
        const std::uint8_t *pixel = image.row(y);
        for (int x = 0; x < image.width; ++x, pixel += 4)
            *out++ = static_cast<unsigned char>((pixel[0] * 29u + pixel[1] * 150u + pixel[2] * 77u) >> 8);
    }
    return grey;
}

// Recognition with Tesseract's engines, one set per thread.
class TesseractBackend final : public TextRecognitionBackend
{
public:
    std::optional<std::vector<TextObservation>> recognize(const Image &image, Level level,
                                                          bool languageCorrection) const override;
};

} // namespace

extern "C" __attribute__((visibility("default"))) const TextRecognitionBackend *lumoraTextRecognitionBackend();

const TextRecognitionBackend *lumoraTextRecognitionBackend()
{
    static const TesseractBackend backend;
    return &backend;
}

std::optional<std::vector<TextObservation>> TesseractBackend::recognize(const Image &image, Level level,
                                                                        bool languageCorrection) const
{
    if (image.isNull() || image.bytesPerRow < image.width * 4 ||
        image.pixels.size() < std::size_t(image.bytesPerRow) * std::size_t(image.height))
        return std::nullopt;
    tesseract::TessBaseAPI *api = engineFor(level, languageCorrection);
    if (!api)
        return std::nullopt;

    const std::vector<unsigned char> grey = greyLevels(image);
    api->SetImage(grey.data(), image.width, image.height, 1, image.width);
    // Keep the engine quiet about the resolution: screen pixels carry none.
    api->SetSourceResolution(96);
    struct ClearOnExit
    {
        tesseract::TessBaseAPI *api;
        ~ClearOnExit() { api->Clear(); }
    } clearOnExit{api};
    if (api->Recognize(nullptr) != 0)
        return std::nullopt;

    std::vector<TextObservation> lines;
    std::unique_ptr<tesseract::ResultIterator> iterator(api->GetIterator());
    if (!iterator)
        return lines;
    const double width = image.width;
    const double height = image.height;
    do {
        std::unique_ptr<char, TextDeleter> text(iterator->GetUTF8Text(tesseract::RIL_TEXTLINE));
        if (!text)
            continue;
        std::string line(text.get());
        while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
            line.pop_back();
        if (line.empty())
            continue;
        int left = 0, top = 0, right = 0, bottom = 0;
        if (!iterator->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom))
            continue;
        TextObservation observation;
        observation.text = std::move(line);
        observation.confidence = iterator->Confidence(tesseract::RIL_TEXTLINE);
        observation.x = left / width;
        observation.y = (height - bottom) / height;
        observation.width = (right - left) / width;
        observation.height = (bottom - top) / height;
        lines.push_back(std::move(observation));
    } while (iterator->Next(tesseract::RIL_TEXTLINE));
    return lines;
}
