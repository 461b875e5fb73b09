/* Follows whether a window is on the screen until a process ends: prints one
 * line for the window's state when it starts, then one for each time the
 * window is mapped, unmapped or destroyed, and one when the process has
 * ended, each after the moment it saw it (milliseconds of the system clock,
 * as "date +%s%3N" prints them). Every change reaches it as an X event, so
 * none is missed between two looks.
 *
 *   x11_watch_map WINDOW_ID PID LIMIT_MS
 *
 * Lines: "MS initial viewable|unmapped|unviewable", "MS map", "MS unmap",
 * "MS destroy", "MS ended"; or "MS limit" when the process still runs after
 * LIMIT_MS. Exit code 0 once the process has ended, 1 otherwise. */

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/types.h>

#include <X11/Xlib.h>

enum
{
    LOOK_INTERVAL_MS = 10 /* how often the process is looked for between events */
};

static long long NowMs(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

/* A process that has ended and is only waiting to be reaped counts as ended. */
static int ProcessEnded(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    FILE* f = fopen(path, "r");
    if (!f)
        return kill(pid, 0) != 0 && errno == ESRCH;
    char state = 0;
    const int read = fscanf(f, "%*d (%*[^)]) %c", &state);
    fclose(f);
    return read == 1 && (state == 'Z' || state == 'X');
}

static const char* StateName(int mapState)
{
    switch (mapState)
    {
    case IsViewable:
        return "viewable";
    case IsUnviewable:
        return "unviewable";
    default:
        return "unmapped";
    }
}

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        fprintf(stderr, "usage: %s WINDOW_ID PID LIMIT_MS\n", argv[0]);
        return 2;
    }
    const Window window = (Window)strtoul(argv[1], NULL, 0);
    const pid_t pid = (pid_t)atoi(argv[2]);
    const long long until = NowMs() + atoll(argv[3]);
    setvbuf(stdout, NULL, _IOLBF, 0);

    Display* display = XOpenDisplay(NULL);
    if (!display)
    {
        fprintf(stderr, "cannot open display\n");
        return 2;
    }
    /* Events first, then the state: no change falls between the two. */
    XSelectInput(display, window, StructureNotifyMask);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes))
    {
        fprintf(stderr, "no window %s\n", argv[1]);
        return 2;
    }
    printf("%lld initial %s\n", NowMs(), StateName(attributes.map_state));

    struct pollfd connection = {ConnectionNumber(display), POLLIN, 0};
    for (;;)
    {
        while (XPending(display) > 0)
        {
            XEvent event;
            XNextEvent(display, &event);
            /* Only the window's own structure is selected: each of these is about it. */
            if (event.type == MapNotify)
                printf("%lld map\n", NowMs());
            else if (event.type == UnmapNotify)
                printf("%lld unmap\n", NowMs());
            else if (event.type == DestroyNotify)
                printf("%lld destroy\n", NowMs());
        }
        if (ProcessEnded(pid))
        {
            printf("%lld ended\n", NowMs());
            break;
        }
        if (NowMs() >= until)
        {
            printf("%lld limit\n", NowMs());
            XCloseDisplay(display);
            return 1;
        }
        poll(&connection, 1, LOOK_INTERVAL_MS);
    }
    XCloseDisplay(display);
    return 0;
}
