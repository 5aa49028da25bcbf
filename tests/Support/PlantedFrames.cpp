#include "Support/PlantedFrames.h"

#include "Platform/Media/Image.h"
#include "Storage/Database.h"
#include "Storage/FrameStore.h"
#include "Storage/Statement.h"
#include "Storage/TimeFormatting.h"

#include <chrono>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

namespace PlantedFrames {

void addFullScreenNoise(Database &database, const FrameStore &frames, int count)
{
    using namespace std::chrono_literals;
    const auto now = std::chrono::system_clock::now();
    const std::int64_t appId = database.upsertApp("org.gnome.Terminal", "Terminal");
    Statement segment(database, "INSERT INTO segment (type, appId, startTime, endTime) VALUES ('screenshot', ?, ?, ?)");
    segment.bind(1, appId).bind(2, TimeFormatting::iso8601(now - 3h)).bind(3, TimeFormatting::iso8601(now - 2h));
    const std::int64_t segmentId = segment.insert();
    std::minstd_rand noise(7);
    for (int i = 0; i < count; ++i) {
        Image image = Image::filled(1920, 1080);
        for (int y = 0; y < image.height; ++y)
            for (std::uint8_t *pixel = image.row(y), *end = pixel + 4 * image.width; pixel != end; pixel += 4)
                pixel[0] = pixel[1] = pixel[2] = std::uint8_t(noise());
        const auto at = now - 3h + std::chrono::seconds(i * 5);
        const std::optional<std::string> path = frames.saveFrame(image, at);
        if (!path)
            throw std::runtime_error("a frame could not be stored");
        // Stored at the frame store's scale of 0.8.
        Statement frame(database, "INSERT INTO frame (createdAt, segmentId, imagePath, width, height, ocrStatus) "
                                  "VALUES (?, ?, ?, 1536, 864, 'done')");
        frame.bind(1, TimeFormatting::iso8601(at)).bind(2, segmentId).bind(3, *path);
        if (frame.insert() <= 0)
            throw std::runtime_error("a frame row could not be stored");
    }
}

} // namespace PlantedFrames
