#pragma once

// What the two stream fuzz targets share: the toolkit started once, its
// assertions and log messages kept on standard error, and a temporary folder
// for the file that is sent and the file that is received.

#include <string>
#include <vector>

namespace fuzz
{

// Starts the toolkit and makes the temporary folder; aborts when either fails.
void StartStreamFuzzing();

// The temporary folder, without a trailing slash.
const std::string& TempDir();

// True when nothing follows a terminal event (an error or the completion).
bool NothingAfterTheEnd(const std::vector<std::string>& events);

// How many events begin with `prefix`.
size_t CountEvents(const std::vector<std::string>& events, const std::string& prefix);

} // namespace fuzz
