#pragma once

#include "Security/MediaFileNames.h"

#include <QString>

// What every deletion's window says after its result about the files that
// stayed, in the same words for Delete All, Delete Range and a single
// recording: Lumora's own files that could not be removed, folders that could
// not be looked into, each named with why (both tried again at the next start), and files that are
// not Lumora's, left in place. Each sentence starts with a space; empty when
// nothing stayed.
QString filesLeftText(const MediaFileNames::Tally &files);
