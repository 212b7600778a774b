#pragma once
/* Measurements shared by both start-up programs (plain C). */

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Milliseconds since ZELVO_BENCH_T0_NS (wall clock, nanoseconds, taken by the driver just before it started the
   program); -1 when the driver gave none. */
static double bench_elapsed_ms(void)
{
    const char* t0 = getenv("ZELVO_BENCH_T0_NS");
    if (!t0)
        return -1;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    double now_ns = (double)now.tv_sec * 1e9 + (double)now.tv_nsec;
    return (now_ns - strtod(t0, NULL)) / 1e6;
}

static long bench_field_kb(int pid, const char* field)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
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

static int bench_parent_of(int pid)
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

/* VmRSS of a process and of all its descendants (the web and network processes), in KiB. */
static long bench_tree_rss_kb(int root)
{
    long total = bench_field_kb(root, "VmRSS");
    DIR* proc = opendir("/proc");
    if (!proc)
        return total;
    struct dirent* entry;
    while ((entry = readdir(proc))) {
        int pid = atoi(entry->d_name);
        if (pid > 0 && pid != root && bench_parent_of(pid) == root)
            total += bench_tree_rss_kb(pid);
    }
    closedir(proc);
    return total;
}

/* One JSON line with the figures, then the process ends at once (the figures are taken; teardown is not measured). */
static void bench_report_and_exit(double first_paint_ms)
{
    int self = (int)getpid();
    printf("{\"first_paint_ms\": %.1f, \"ui_rss_kb\": %ld, \"total_rss_kb\": %ld}\n", first_paint_ms,
        bench_field_kb(self, "VmRSS"), bench_tree_rss_kb(self));
    fflush(stdout);
    _exit(0);
}
