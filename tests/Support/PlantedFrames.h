#pragma once

class Database;
class FrameStore;

// Stored screen frames as capture leaves them, for what a chunk pass does with them.
namespace PlantedFrames {

// `count` full-screen (1920 x 1080) frames of noise, recognised and three hours
// old, in one segment: each costs the video encoder what a busy screen does,
// so that one chunk of them takes seconds to write.
void addFullScreenNoise(Database &database, const FrameStore &frames, int count);

} // namespace PlantedFrames
