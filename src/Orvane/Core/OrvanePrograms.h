#pragma once

// The programs that run the speech models (src/Orvane/Programs), which the
// build embeds in the engine.
namespace OrvanePrograms {

// Gives the process the programs; loaders call it before they load a model.
void install();

} // namespace OrvanePrograms
