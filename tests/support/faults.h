#ifndef TEST_SUPPORT_FAULTS_H
#define TEST_SUPPORT_FAULTS_H

// Real faults of the calling process, for tests of signal handlers that
// must tell a fault of their own (si_code > 0) from a signal sent with kill().

#include <sys/resource.h>

#include <cstdlib>

// The undefined behaviour is the point: the sanitizers must let it reach
// the processor.
#define TESTSUPPORT_REAL_FAULT __attribute__((no_sanitize("undefined"), noinline))

namespace testsupport {

TESTSUPPORT_REAL_FAULT inline void FaultSegv()
{
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

TESTSUPPORT_REAL_FAULT inline void FaultDivideByZero()
{
    volatile int dividend = 7;
    volatile int zero = 0;
    volatile int quotient = dividend / zero;
    (void)quotient;
}

#if defined(__x86_64__) || defined(__i386__)
#define TESTSUPPORT_HAVE_FAULT_ILL 1
TESTSUPPORT_REAL_FAULT inline void FaultIllegalInstruction()
{
    __builtin_trap();  // ud2
}
#endif

// A handler that returns repeats its fault forever; with this limit the
// loop ends by SIGXCPU instead of hanging the test.
inline void LimitCpuSeconds(rlim_t seconds)
{
    struct rlimit cpu = {seconds, seconds};
    setrlimit(RLIMIT_CPU, &cpu);
}

// The body of a death test's child: a program's signal handlers installed
// by install, then fault, with the CPU limit above; exit status 0 should the
// process outlive the fault.
inline void InstallThenFault(void (*install)(), void (*fault)())
{
    LimitCpuSeconds(2);
    install();
    fault();
    exit(0);
}

}  // namespace testsupport

#endif
