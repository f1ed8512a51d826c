// termcheck: reports whether the terminal library finds a usable description
// of the terminal with no terminfo files on disk, and whether it has what a
// line editor needs. Exit status 0 means every check passed.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/ioctl.h>

#include <curses.h>
#include <term.h>

static int failures = 0;

// tigetstr's answer for a name the library does not know as a string.
static char *const UNKNOWN_CAPABILITY = reinterpret_cast<char *>(-1);

static void cap(const char *name, const char *description)
{
    const char *value = tigetstr(name);
    if (value == UNKNOWN_CAPABILITY) {
        std::printf("  %-8s %-22s ABSENT (not in this terminal type)\n", name, description);
    } else if (value == nullptr) {
        std::printf("  %-8s %-22s MISSING\n", name, description);
        failures += 1;
    } else {
        // The stored length, parameter codes and delay marks included.
        std::printf("  %-8s %-22s ok (%d bytes)\n", name, description,
                    static_cast<int>(std::strlen(value)));
    }
}

int main()
{
    const char *term = std::getenv("TERM");

    std::printf("ncurses %s on TyxOS\n\n", curses_version());

    struct winsize ws {};
    if (ioctl(1, TIOCGWINSZ, &ws) != 0) {
        std::printf("TIOCGWINSZ   FAILED\n");
        failures += 1;
    } else {
        std::printf("TIOCGWINSZ   %d cols x %d rows (%dx%d px)\n",
                    ws.ws_col, ws.ws_row, ws.ws_xpixel, ws.ws_ypixel);
    }

    // An empty TERM is taken as it is: only a missing one means "linux".
    const char *name = term;
    if (term != nullptr) {
        std::printf("TERM         %s\n", term);
    } else {
        std::printf("TERM         unset -- falling back to \"linux\"\n");
        name = "linux";
    }

    int err = 0;
    if (setupterm(name, 1, &err) != OK) {
        std::printf("\nsetupterm failed (err=%d) -- no compiled-in fallback for \"%s\"\n",
                    err, name);
        return 1;
    }
    std::printf("setupterm    ok, from compiled-in fallback (no terminfo files)\n");
    std::printf("             %s\n\n", longname());

    std::printf("capabilities a line editor needs:\n");
    cap("cup", "absolute cursor move");
    cap("cuu1", "cursor up");
    cap("cud1", "cursor down");
    cap("cub1", "cursor left");
    cap("cuf1", "cursor right");
    cap("el", "erase to end of line");
    cap("ed", "erase to end of screen");
    cap("clear", "clear screen");
    cap("bold", "bold");
    cap("sgr0", "reset attributes");
    cap("setaf", "set foreground colour");

    std::printf("\nkeys ZLE binds:\n");
    cap("kcuu1", "up arrow");
    cap("kcud1", "down arrow");
    cap("kcub1", "left arrow");
    cap("kcuf1", "right arrow");
    cap("khome", "home");
    cap("kend", "end");
    cap("kdch1", "delete");

    std::printf("\nnumbers:\n");
    std::printf("  colors   %d\n", tigetnum("colors"));
    std::printf("  cols     %d\n", tigetnum("cols"));
    std::printf("  lines    %d\n", tigetnum("lines"));

    std::printf("\noutput test: ");
    std::fflush(stdout);
    const char *bold = tigetstr("bold");
    const char *reset = tigetstr("sgr0");
    if (bold != nullptr && bold != UNKNOWN_CAPABILITY &&
        reset != nullptr && reset != UNKNOWN_CAPABILITY) {
        // putp goes through stdout's buffer, so the text lands between the two.
        putp(bold);
        std::printf("this should be bold");
        putp(reset);
        std::fflush(stdout);
    }

    std::printf("\n\n%s\n", failures != 0 ? "FAIL" : "PASS");
    return failures != 0 ? 1 : 0;
}
