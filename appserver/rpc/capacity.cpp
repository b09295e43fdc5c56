/*
 * Sizes the server to its host: a worker count from the database driver and cores, and the soft
 * limit of open files.
 */
#include "appserver/rpc/capacity.h"

#include <algorithm>
#include <sys/resource.h>

namespace kvl::appserver {

int DefaultWorkers(const QString& driver, unsigned cores)
{
    const QString d = driver.trimmed().toLower();
    const bool pg =
        d == QLatin1String("postgresql") || d == QLatin1String("postgres") || d == QLatin1String("pg");
    if (!pg) {
        return 4;
    }
    return std::clamp(int(cores), 4, 64);
}

long RaiseOpenFiles(long wanted)
{
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) {
        return -1;
    }
    if (r.rlim_cur != RLIM_INFINITY && rlim_t(wanted) > r.rlim_cur) {
        // An infinite hard limit sets no cap. With wanted 65536 and a hard limit of 4096 the
        // target is 4096; if setrlimit refuses it, the old soft limit is returned.
        const rlim_t target =
            r.rlim_max == RLIM_INFINITY ? rlim_t(wanted) : std::min(rlim_t(wanted), r.rlim_max);
        rlimit raised = r;
        raised.rlim_cur = target;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            r = raised;
        }
    }
    return r.rlim_cur == RLIM_INFINITY ? wanted : long(r.rlim_cur);
}

} // namespace kvl::appserver
