/* An application in plain C, built against the installed headers of
 * libVeltra only:
 *
 *     c_application <port name> <raise ioctl code, hex>
 *
 * It opens the port, registers a callback for the power event, writes
 * (first without the lock, which the daemon refuses), sends a port ioctl,
 * asks the transport below to raise the power event with the raise ioctl
 * (a test ioctl of the fake transport) and waits for its callback, then
 * releases everything. One line per step; exit status 0 when every step
 * answered as it should. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "Veltra.h"

struct Received {
    pthread_mutex_t lock;
    pthread_cond_t arrived;
    unsigned int code;
    unsigned char data[8];
    unsigned long length;
    int count;
};

static void OnEvent(void* context, unsigned int code, void* data, unsigned long length)
{
    struct Received* received = (struct Received*)context;
    pthread_mutex_lock(&received->lock);
    received->code = code;
    received->length = length;
    memcpy(received->data, data, length < sizeof(received->data) ? length : sizeof(received->data));
    received->count++;
    pthread_cond_broadcast(&received->arrived);
    pthread_mutex_unlock(&received->lock);
}

/* Waits up to ms for the first event; its count (0 on time-out). */
static int WaitForEvent(struct Received* received, int ms)
{
    struct timespec deadline;
    int count;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&received->lock);
    while (received->count == 0)
        if (pthread_cond_timedwait(&received->arrived, &received->lock, &deadline) == ETIMEDOUT)
            break;
    count = received->count;
    pthread_mutex_unlock(&received->lock);
    return count;
}

static int failures = 0;

/* Prints the step with its result and counts it when it is not expected. */
static void Step(const char* what, unsigned int result, unsigned int expected)
{
    printf("%s: %08x%s\n", what, result, result == expected ? "" : " (unexpected)");
    if (result != expected)
        failures++;
}

static void Check(const char* what, int ok)
{
    printf("%s: %s\n", what, ok ? "ok" : "wrong");
    if (!ok)
        failures++;
}

int main(int argc, char** argv)
{
    static struct Received received = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, {0}, 0, 0};
    const char text[] = "abc";
    unsigned int major = 0, minor = 0, revision = 0, build = 0;
    unsigned int raise, power, echoed = 0;
    unsigned char request[8];
    unsigned long written = 0, returned = 0;
    void* handle = NULL;
    void* none = NULL;

    if (argc != 3) {
        fprintf(stderr, "usage: c_application <port name> <raise ioctl code, hex>\n");
        return 2;
    }
    raise = (unsigned int)strtoul(argv[2], NULL, 16);

    GetVersion(&major, &minor, &revision, &build);
    printf("libVeltra %u.%u.%u.%u\n", major, minor, revision, build);
    Step("Open unknown port", Open("pipe:KZ/NOPE", &none), PHR_INVALID_PARAMETER);
    Check("no handle", none == NULL);

    Step("Open", Open(argv[1], &handle), PHR_SUCCESS);
    Step("RegisterCallback", RegisterCallback(handle, PHE_PORT_POWER, OnEvent, &received), PHR_SUCCESS);
    Step("Write without lock", SendReceive(handle, (void*)text, 3, &written, 0, 0, NULL, 0, NULL),
         PHR_LOCK_REQUIRED);
    Step("Lock", Lock(handle, 5000), PHR_SUCCESS);
    Step("Write", SendReceive(handle, (void*)text, 3, &written, 0, 0, NULL, 0, NULL), PHR_SUCCESS);
    Check("written 3", written == 3);

    /* The transport answers a port ioctl with its input. */
    power = PH_POWER_OFFLINE;
    Step("Ioctl PH_PORT_POWER", Ioctl(handle, PH_PORT_POWER, &power, sizeof(power), &echoed, sizeof(echoed), &returned),
         PHR_SUCCESS);
    Check("reply PH_POWER_OFFLINE", returned == sizeof(echoed) && echoed == PH_POWER_OFFLINE);

    /* The power event with PH_POWER_OFF, raised below and called back here. */
    power = PHE_PORT_POWER;
    memcpy(request, &power, 4);
    power = PH_POWER_OFF;
    memcpy(request + 4, &power, 4);
    Step("Ioctl raise PHE_PORT_POWER", Ioctl(handle, raise, request, sizeof(request), NULL, 0, NULL), PHR_SUCCESS);
    Check("callback", WaitForEvent(&received, 10000) == 1);
    pthread_mutex_lock(&received.lock);
    memcpy(&power, received.data, 4);
    Check("event PHE_PORT_POWER with PH_POWER_OFF",
          received.code == PHE_PORT_POWER && received.length == 4 && power == PH_POWER_OFF);
    pthread_mutex_unlock(&received.lock);

    Step("UnRegisterCallback", UnRegisterCallback(handle, PHE_PORT_POWER, OnEvent, &received), PHR_SUCCESS);
    Step("Unlock", Unlock(handle), PHR_SUCCESS);
    Step("Close", Close(handle), PHR_SUCCESS);
    Step("Close again", Close(handle), PHR_INVALID_HANDLE);

    printf("%d failures\n", failures);
    return failures == 0 ? 0 : 1;
}
