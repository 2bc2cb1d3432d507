// ifpeer-idle waits, doing nothing, until SIGTERM, SIGINT or SIGHUP, then exits with status 0.
// It is the long-lived process of a container whose image holds nothing but ifpeer, so that
// ifpeer can be run in that container whenever it is wanted (kubectl exec, podman exec). As a
// container's first process it gets no default action for these signals from the kernel, but
// blocked signals that it waits for still arrive.

#include <csignal>
#include <initializer_list>

int main() {
    sigset_t stop;
    sigemptyset(&stop);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&stop, signal);
    }
    if (sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) {
        return 1;
    }
    int received = 0;
    return sigwait(&stop, &received) == 0 ? 0 : 1;
}
