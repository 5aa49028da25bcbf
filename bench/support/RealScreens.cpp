#include "RealScreens.h"

#include <QImage>
#include <QString>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace RealScreens {

std::filesystem::path folder(const std::filesystem::path &defaultFolder)
{
    const char *chosen = std::getenv("LUMORA_BENCH_SCREENS");
    return chosen && *chosen ? std::filesystem::path(chosen) : defaultFolder;
}

std::vector<std::filesystem::path> files(const std::filesystem::path &defaultFolder)
{
    std::vector<std::filesystem::path> found;
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(folder(defaultFolder), ignored))
        if (entry.path().extension() == ".png")
            found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
}

std::optional<Image> load(const std::filesystem::path &file)
{
    QImage picture(QString::fromStdString(file.string()));
    if (picture.isNull())
        return std::nullopt;
    picture = picture.convertToFormat(QImage::Format_RGB32); // BGRA in memory
    Image image = Image::filled(picture.width(), picture.height(), 0, 0, 0);
    for (int y = 0; y < picture.height(); ++y)
        std::memcpy(image.row(y), picture.constScanLine(y), std::size_t(image.bytesPerRow));
    return image;
}

} // namespace RealScreens
