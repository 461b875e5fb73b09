#pragma once

// Errors of the uTP phase that more than one part of the engine posts.
namespace transfer_error
{
constexpr const char* LOST_CODE = "ERROR_UTPSOCKET_UNKNOWN";
constexpr const char* LOST_TEXT = "Connection lost during transmission";
constexpr const char* WRITE_CODE = "ERROR_FILE_WRITE";
constexpr const char* WRITE_TEXT = "Unable to write to file. The disk may be full";
} // namespace transfer_error
