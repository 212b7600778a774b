/* Starts a GUI program and watches the X server's pixels to tell when its window reached its final look.

   Usage: bench_shown_probe [--final FILE.ppm] [--settle MS] [--timeout MS] [--picture FILE.ppm]
                            [--smaps FILE] PROGRAM [ARGUMENT...]

   The probe reads the whole root window through MIT-SHM every few milliseconds.
   - Without --final it learns the final look: the picture that then stays the same for the settle time
     (default 1500 ms; give a long one, as a window's first frame may stand for a while before the page paints).
     --picture writes it as a PPM file.
   - With --final (a picture a learning run wrote) "shown" is the moment the screen became that picture, once it
     has stayed so for the settle time. WebKit's rasterisation differs by a few levels in a few hundred pixels
     from one start to the next, so a frame is that picture when at most 0.05 % of its pixels differ from it by
     more than 24 levels in a colour.
   Then the memory is read: VmRSS of the program's own process (the UI process) and, summed, the VmRSS and the PSS
   of it with every descendant (WebKit's web and network processes), with how many processes that is (the UI
   process counted); of the UI process also its split into private anonymous pages (RssAnon:
   heaps, stacks, written data) and file and shared-memory pages (RssFile + RssShmem: code and read-only data of
   the program and its libraries, counted whole although other processes may share them), and its PSS (shared
   pages divided among the processes that map them). --smaps copies the UI process's /proc/PID/smaps (every
   mapping with its resident pages) to FILE at the same moment. Then the process group is ended and one JSON line is
   printed:

     {"shown_ms": 412.3, "first_change_ms": 180.1, "changes": 5, "ui_rss_kb": 123456, "total_rss_kb": 234567,
      "total_pss_kb": 198765, "processes": 3, "ui_anon_kb": 34567, "ui_file_kb": 88889, "ui_pss_kb": 76543}

   Times are from the moment just before the program was started. The program's standard output and error go
   to the probe's standard error. Exit status 0, or 1 with a message on standard error when the program ended
   early, nothing changed on the screen, or the timeout (default 30000 ms) passed first. Needs DISPLAY; nothing
   else may draw on that display meanwhile. */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static uint64_t hash_pixels(const XImage* image)
{
    uint64_t hash = 0xcbf29ce484222325ull;
    for (int y = 0; y < image->height; ++y) {
        const uint64_t* row = (const uint64_t*)(const void*)(image->data + (size_t)y * (size_t)image->bytes_per_line);
        size_t words = (size_t)image->width * (size_t)(image->bits_per_pixel / 8) / 8;
        for (size_t i = 0; i < words; ++i)
            hash = (hash ^ row[i]) * 0x100000001b3ull;
    }
    return hash;
}

/* A "Field: N kB" line of /proc/PID/FILE (status or smaps_rollup), or 0. */
static long proc_kb(int pid, const char* file_name, const char* field)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/%s", pid, file_name);
    FILE* file = fopen(path, "r");
    if (!file)
        return 0;
    char line[256];
    long value = 0;
    size_t length = strlen(field);
    while (fgets(line, sizeof line, file)) {
        if (strncmp(line, field, length) == 0 && line[length] == ':') {
            value = strtol(line + length + 1, NULL, 10);
            break;
        }
    }
    fclose(file);
    return value;
}

static long status_kb(int pid, const char* field)
{
    return proc_kb(pid, "status", field);
}

/* Copies /proc/PID/smaps to `path`. */
static void copy_smaps(int pid, const char* path)
{
    char source[64];
    snprintf(source, sizeof source, "/proc/%d/smaps", pid);
    FILE* in = fopen(source, "r");
    FILE* out = fopen(path, "w");
    char buffer[65536];
    size_t got;
    while (in && out && (got = fread(buffer, 1, sizeof buffer, in)) > 0)
        fwrite(buffer, 1, got, out);
    if (in)
        fclose(in);
    if (out)
        fclose(out);
}

static int parent_of(int pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* file = fopen(path, "r");
    if (!file)
        return -1;
    char buffer[1024];
    size_t got = fread(buffer, 1, sizeof buffer - 1, file);
    fclose(file);
    buffer[got] = '\0';
    /* The command name may hold spaces and parentheses: the fields after it start after the last ')'. */
    char* end = strrchr(buffer, ')');
    int parent = -1;
    if (end)
        sscanf(end + 1, " %*c %d", &parent);
    return parent;
}

/* A process and all its descendants: their VmRSS and PSS summed, in KiB, and how many there are. */
struct tree_memory {
    long rss_kb;
    long pss_kb;
    int processes;
};

static void add_tree(int root, struct tree_memory* sum)
{
    sum->rss_kb += status_kb(root, "VmRSS");
    sum->pss_kb += proc_kb(root, "smaps_rollup", "Pss");
    sum->processes += 1;
    DIR* proc = opendir("/proc");
    if (!proc)
        return;
    struct dirent* entry;
    while ((entry = readdir(proc))) {
        int pid = atoi(entry->d_name);
        if (pid > 0 && pid != root && parent_of(pid) == root)
            add_tree(pid, sum);
    }
    closedir(proc);
}

/* The image as a binary PPM; assumes the usual 32-bit little-endian pixels (blue, green, red, unused). */
static void write_picture(const XImage* image, const char* path)
{
    FILE* file = fopen(path, "wb");
    if (!file)
        return;
    fprintf(file, "P6\n%d %d\n255\n", image->width, image->height);
    for (int y = 0; y < image->height; ++y) {
        const unsigned char* row = (const unsigned char*)image->data + (size_t)y * (size_t)image->bytes_per_line;
        for (int x = 0; x < image->width; ++x) {
            const unsigned char* pixel = row + (size_t)x * 4;
            unsigned char rgb[3] = { pixel[2], pixel[1], pixel[0] };
            fwrite(rgb, 1, 3, file);
        }
    }
    fclose(file);
}

/* The RGB bytes of a binary PPM of exactly width × height pixels, or NULL. */
static unsigned char* read_picture(const char* path, int width, int height)
{
    FILE* file = fopen(path, "rb");
    if (!file)
        return NULL;
    int w = 0, h = 0, max = 0;
    unsigned char* rgb = NULL;
    size_t size = (size_t)width * (size_t)height * 3;
    if (fscanf(file, "P6 %d %d %d", &w, &h, &max) == 3 && fgetc(file) != EOF && w == width && h == height
        && max == 255) {
        rgb = malloc(size);
        if (rgb && fread(rgb, 1, size, file) != size) {
            free(rgb);
            rgb = NULL;
        }
    }
    fclose(file);
    return rgb;
}

/* Whether the screen shows the final picture, up to the rasterisation noise described above. */
static int looks_like(const XImage* image, const unsigned char* final)
{
    const int tolerance = 24;
    const long allowed = (long)image->width * image->height / 2000;
    long differing = 0;
    for (int y = 0; y < image->height; ++y) {
        const unsigned char* row = (const unsigned char*)image->data + (size_t)y * (size_t)image->bytes_per_line;
        const unsigned char* want = final + (size_t)y * (size_t)image->width * 3;
        for (int x = 0; x < image->width; ++x) {
            const unsigned char* pixel = row + (size_t)x * 4;
            if (abs(pixel[2] - want[3 * x]) > tolerance || abs(pixel[1] - want[3 * x + 1]) > tolerance
                || abs(pixel[0] - want[3 * x + 2]) > tolerance) {
                if (++differing > allowed)
                    return 0;
            }
        }
    }
    return 1;
}

int main(int argc, char** argv)
{
    double settle_ms = 1500, timeout_ms = 30000;
    const char* picture = NULL;
    const char* final_path = NULL;
    const char* smaps = NULL;
    int first = 1;
    while (first + 1 < argc && argv[first][0] == '-') {
        if (strcmp(argv[first], "--settle") == 0)
            settle_ms = atof(argv[first + 1]);
        else if (strcmp(argv[first], "--timeout") == 0)
            timeout_ms = atof(argv[first + 1]);
        else if (strcmp(argv[first], "--picture") == 0)
            picture = argv[first + 1];
        else if (strcmp(argv[first], "--final") == 0)
            final_path = argv[first + 1];
        else if (strcmp(argv[first], "--smaps") == 0)
            smaps = argv[first + 1];
        else
            break;
        first += 2;
    }
    if (first >= argc) {
        fprintf(stderr,
            "usage: %s [--final FILE.ppm] [--settle MS] [--timeout MS] [--picture FILE.ppm] [--smaps FILE] PROGRAM "
            "[ARGUMENT...]\n",
            argv[0]);
        return 2;
    }

    Display* display = XOpenDisplay(NULL);
    if (!display || !XShmQueryExtension(display)) {
        fprintf(stderr, "shown_probe: needs an X display with MIT-SHM\n");
        return 1;
    }
    int screen = DefaultScreen(display);
    Window root = RootWindow(display, screen);
    XShmSegmentInfo segment;
    XImage* image = XShmCreateImage(display, DefaultVisual(display, screen), (unsigned)DefaultDepth(display, screen),
        ZPixmap, NULL, &segment, (unsigned)DisplayWidth(display, screen), (unsigned)DisplayHeight(display, screen));
    segment.shmid = shmget(IPC_PRIVATE, (size_t)image->bytes_per_line * (size_t)image->height, IPC_CREAT | 0600);
    segment.shmaddr = image->data = shmat(segment.shmid, NULL, 0);
    segment.readOnly = False;
    XShmAttach(display, &segment);
    XSync(display, False);
    shmctl(segment.shmid, IPC_RMID, NULL); /* freed once both sides detach */

    XShmGetImage(display, root, image, 0, 0, AllPlanes);
    uint64_t last = hash_pixels(image);
    unsigned char* final = NULL;
    if (final_path && !(final = read_picture(final_path, image->width, image->height))) {
        fprintf(stderr, "shown_probe: %s is no PPM picture of this screen's size\n", final_path);
        return 1;
    }

    double start = now_ms();
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        dup2(2, 1);
        execvp(argv[first], argv + first);
        _exit(127);
    }
    setpgid(child, child);

    double first_change = -1, last_change = -1, final_since = -1;
    int changes = 0, status = 0;
    const char* failure = NULL;
    for (;;) {
        XShmGetImage(display, root, image, 0, 0, AllPlanes);
        double t = now_ms() - start;
        uint64_t hash = hash_pixels(image);
        if (hash != last) {
            last = hash;
            last_change = t;
            if (first_change < 0)
                first_change = t;
            ++changes;
            if (final) {
                int is_final = looks_like(image, final);
                if (is_final && final_since < 0)
                    final_since = t;
                else if (!is_final)
                    final_since = -1;
            }
        }
        if (waitpid(child, &status, WNOHANG) == child) {
            failure = "the program ended before its window settled";
            child = -1;
            break;
        }
        if (final ? final_since >= 0 && t - final_since >= settle_ms : changes > 0 && t - last_change >= settle_ms)
            break;
        if (t >= timeout_ms) {
            failure = !changes ? "nothing was drawn before the timeout"
                : final        ? "the final picture was not reached before the timeout"
                               : "the window did not settle before the timeout";
            break;
        }
        usleep(1000);
    }

    long ui_rss = 0, ui_anon = 0, ui_file = 0, ui_pss = 0;
    struct tree_memory all = { 0, 0, 0 };
    if (child > 0) {
        ui_rss = status_kb(child, "VmRSS");
        ui_anon = status_kb(child, "RssAnon");
        ui_file = status_kb(child, "RssFile") + status_kb(child, "RssShmem");
        ui_pss = proc_kb(child, "smaps_rollup", "Pss");
        if (smaps)
            copy_smaps(child, smaps);
        add_tree(child, &all);
        kill(-child, SIGTERM);
        double asked = now_ms();
        while (waitpid(child, &status, WNOHANG) != child) {
            if (now_ms() - asked > 5000) {
                kill(-child, SIGKILL);
                waitpid(child, &status, 0);
                break;
            }
            usleep(10000);
        }
        /* The web processes may outlive the UI process briefly; none may linger into the next round. */
        kill(-child, SIGKILL);
    }
    if (picture && !failure)
        write_picture(image, picture);
    XShmDetach(display, &segment);
    shmdt(segment.shmaddr);
    XCloseDisplay(display);
    if (failure) {
        fprintf(stderr, "shown_probe: %s (%s)\n", failure, argv[first]);
        return 1;
    }
    printf("{\"shown_ms\": %.1f, \"first_change_ms\": %.1f, \"changes\": %d, \"ui_rss_kb\": %ld, "
           "\"total_rss_kb\": %ld, \"total_pss_kb\": %ld, \"processes\": %d, \"ui_anon_kb\": %ld, "
           "\"ui_file_kb\": %ld, \"ui_pss_kb\": %ld}\n",
        final ? final_since : last_change, first_change, changes, ui_rss, all.rss_kb, all.pss_kb, all.processes,
        ui_anon, ui_file, ui_pss);
    free(final);
    return 0;
}
