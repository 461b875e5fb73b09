#pragma once

// The kinds of events the network thread posts, carried as the id of a
// wxCommandEvent of type wxEVT_NULL.
enum NetEvent
{
    NETEVT_ERROR = 0,
    NETEVT_PROGRESS = 1,
    NETEVT_COMPLETE = 2,
    NETEVT_STATUS = 3,
    NETEVT_FILE_OFFER = 4,
    NETEVT_ACCEPTED = 5,
    NETEVT_DENIED = 6,
    NETEVT_OBSOLETE = 7,
};

constexpr int NETEVT_LAST = NETEVT_OBSOLETE;
