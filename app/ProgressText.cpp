/*
 * Turns byte counts into what the progress dialog shows: gauge position, percentage, kilobyte
 * rate, and texts and titles carrying the file name. Each text comes from a formatting lambda
 * handed to AroundName, which strips format characters from the name and shortens it in the middle
 * until the text fits the character limit and any room test given. Titles are fitted to the
 * character limit only.
 */
#include "ProgressText.h"

#include <cmath>
#include <limits>

#include "OfferedName.h"
#include "TextLimit.h"

namespace
{

const char* const PROGRESS_TEXT_FORMAT = "%s file %s\n%llu of %llu kb (%u kb / sec)";
const char* const PROGRESS_TITLE_FORMAT = "Velmora: %s file %s (%d%%)";
const char* const COMPLETION_TITLE_FORMAT = "Velmora: File %s successfully %s\n";
const char* const COMPLETION_TEXT_FORMAT = "File %s successfully %s\n";

constexpr double PERCENT = 100.0;
constexpr uint64_t KILOBYTE = 1024;
constexpr double MILLIS_PER_SECOND = 1000.0;

// Rounds halves away from zero and keeps the result inside 32 bits.
int32_t RoundClamped(double value)
{
    // Example: -2.5 becomes ceil(-3.0) = -3 and 2.5 becomes floor(3.0) = 3; clamping before the
    // cast keeps out-of-range doubles in the int32 range.
    const double rounded = value < 0 ? std::ceil(value - 0.5) : std::floor(value + 0.5);
    return static_cast<int32_t>(std::fmax(std::fmin(rounded, std::numeric_limits<int32_t>::max()),
                                          std::numeric_limits<int32_t>::min()));
}

int32_t TruncateClamped(double value)
{
    // Truncates toward zero, so 99.9 percent shows 99 until the file is whole.
    return static_cast<int32_t>(std::fmax(std::fmin(std::trunc(value), std::numeric_limits<int32_t>::max()),
                                          std::numeric_limits<int32_t>::min()));
}

// Kilobytes carried since the previous report over the seconds between the
// reports; no time passed gives no rate.
uint32_t RatePerSecond(uint64_t bytes, uint64_t lastBytes, int64_t elapsedMillis)
{
    // A byte total below the previous one also gives 0 instead of an unsigned wraparound.
    if (elapsedMillis <= 0 || bytes < lastBytes)
        return 0;
    // Whole kilobytes only: 1500 new bytes count as 1 kilobyte, which over 500 ms gives 2 kb/sec.
    const double kilobytes = static_cast<double>((bytes - lastBytes) / KILOBYTE);
    const double rate = kilobytes * MILLIS_PER_SECOND / static_cast<double>(elapsedMillis);
    return static_cast<uint32_t>(std::fmin(rate, std::numeric_limits<uint32_t>::max()));
}

const char* SendVerb(bool sendMode)
{
    return sendMode ? "Sending" : "Receiving";
}

const char* DoneVerb(bool sendMode)
{
    return sendMode ? "sent" : "received";
}

// The text around the name, held to the limit of formatted texts and, when
// given, to the room of the dialog.
wxString AroundName(const wxString& fullName, const TextAroundName& around, const TextFits& textFits = nullptr)
{
    // Format characters could make the name read as another one.
    const wxString name = WithoutFormatCharacters(fullName);
    const TextFits fits = [&textFits](const wxString& text) {
        // The character limit always applies; the dialog's room only when a test was passed.
        return WithinTextLimit(text) && (!textFits || textFits(text));
    };
    // LimitText cuts only when even the text around the ellipsis alone is too long.
    return LimitText(FitNameInText(name, around, fits));
}

} // namespace

ProgressReport MakeProgressReport(bool sendMode, const wxString& fullName, uint64_t fileSize,
                                  uint64_t bytes, uint64_t lastBytes, int64_t elapsedMillis,
                                  const TextFits& textFits)
{
    ProgressReport report;
    const double size = static_cast<double>(fileSize);
    const double done = static_cast<double>(bytes);
    // An empty file has no fraction: gauge and percentage stay at 0.
    report.m_gauge = fileSize == 0 ? 0 : RoundClamped(done / size * GAUGE_MAXIMUM);
    report.m_percent = fileSize == 0 ? 0 : TruncateClamped(done / size * PERCENT);
    report.m_rate = RatePerSecond(bytes, lastBytes, elapsedMillis);

    report.m_text = AroundName(
        fullName,
        [&](const wxString& name) {
            // The lambda runs inside AroundName, after m_rate is set, so the rate shown matches
            // the report's.
            return wxString::Format(PROGRESS_TEXT_FORMAT, SendVerb(sendMode), name,
                                    static_cast<unsigned long long>(bytes / KILOBYTE),
                                    static_cast<unsigned long long>(fileSize / KILOBYTE),
                                    static_cast<unsigned>(report.m_rate));
        },
        textFits);
    report.m_title = AroundName(fullName, [&](const wxString& name) {
        return wxString::Format(PROGRESS_TITLE_FORMAT, SendVerb(sendMode), name, static_cast<int>(report.m_percent));
    });
    return report;
}

wxString MakeCompletionTitle(bool sendMode, const wxString& fullName)
{
    return AroundName(fullName, [&](const wxString& name) {
        return wxString::Format(COMPLETION_TITLE_FORMAT, name, DoneVerb(sendMode));
    });
}

wxString MakeCompletionText(bool sendMode, const wxString& fullName, const TextFits& textFits)
{
    return AroundName(
        fullName, [&](const wxString& name) { return wxString::Format(COMPLETION_TEXT_FORMAT, name, DoneVerb(sendMode)); },
        textFits);
}

// No limit or fitting is applied here, so a long message passes through whole.
wxString MakeErrorText(const wxString& code, const wxString& message)
{
    return "ERROR: " + message + " (" + code + ")";
}
