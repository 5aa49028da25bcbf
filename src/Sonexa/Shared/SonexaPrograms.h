#pragma once

// The programs that run the speaker models (src/Sonexa/Programs), which the
// build embeds in the library.
namespace SonexaPrograms {

// Gives the process the programs; loaders call it before they load a model.
void install();

} // namespace SonexaPrograms
