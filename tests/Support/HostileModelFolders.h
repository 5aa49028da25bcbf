#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Model folders that a hostile hand could give Lumora, each passing the
// checks that came before programs stated what they run on, yet each once
// made a load or a job run without bound: LSTM layers by the billion with
// nothing in them, feature shapes that the engine allocates from, heads that
// divide by zero, a weights file 3 GB larger than its model, a header of
// millions of tiny entries; and folders whose files are not plain files of
// their own: links (to a whole file outside, to nowhere, to /dev/zero) and
// FIFOs in place of the description or the weights, a folder that is a loop
// of links. They are real folders, written with MLModelWriter from the
// tests' small models of Lumora's own programs and then edited in place; the
// large ones are sparse files.
namespace HostileModelFolders {

struct Case
{
    std::string what;
    std::filesystem::path folder;
    // What the refusal says, in part.
    std::string reason;
    // Whether the cheap check (ModelFolder::refusal) refuses it: the
    // description or the weights file's size shows it, not the header alone.
    bool refusedByTheCheapCheck = true;
};

// Writes every case below `root`, and the whole files the links lead to in
// `root`/outside; the programs must be installed (the speech engine's and
// the diarizer's).
std::vector<Case> write(const std::filesystem::path &root);

// Replaces the weights file's header with `header`, keeping the tensors' bytes.
void replaceWeightsHeader(const std::filesystem::path &folder, const std::string &header);

} // namespace HostileModelFolders
