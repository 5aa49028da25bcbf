#pragma once

// Settings of the whole process, applied once as the first step of the program.
namespace ProcessSettings {
// A heap that neither maps nor trims large buffers (model activations, frames)
// on every use: mapping and trimming them each time costs more than the work.
void configureHeap();
} // namespace ProcessSettings
