#include "StreamFuzz.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <wx/debug.h>
#include <wx/init.h>
#include <wx/log.h>

namespace fuzz
{

namespace
{

std::string g_tempDir;

// A toolkit assertion is a finding like a crash: told, then ended.
void AbortOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg)
{
    std::fprintf(stderr, "toolkit assertion at %s:%d in %s: %s %s\n", static_cast<const char*>(file.utf8_str()),
                 line, static_cast<const char*>(func.utf8_str()), static_cast<const char*>(cond.utf8_str()),
                 static_cast<const char*>(msg.utf8_str()));
    std::abort();
}

void RemoveTempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(g_tempDir, ignored);
}

} // namespace

void StartStreamFuzzing()
{
    static wxInitializer* toolkit = new wxInitializer; // for the whole run
    if (!toolkit->IsOk())
    {
        std::fprintf(stderr, "cannot start the toolkit\n");
        std::abort();
    }
    wxSetAssertHandler(AbortOnAssert);
    // Log messages go to standard error, never to a dialog.
    delete wxLog::SetActiveTarget(new wxLogStderr);

    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
    {
        std::perror("mkdtemp");
        std::abort();
    }
    g_tempDir = pattern;
    std::atexit(RemoveTempDir);
}

const std::string& TempDir()
{
    return g_tempDir;
}

bool NothingAfterTheEnd(const std::vector<std::string>& events)
{
    for (size_t i = 0; i < events.size(); ++i)
        if (events[i].rfind("ERROR ", 0) == 0 || events[i] == "COMPLETE")
            return i + 1 == events.size();
    return true;
}

size_t CountEvents(const std::vector<std::string>& events, const std::string& prefix)
{
    size_t n = 0;
    for (const std::string& e : events)
        n += e.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

} // namespace fuzz
