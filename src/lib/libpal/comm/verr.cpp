// Portable status codes: the message table, the one errno conversion table (read in
// both directions) and the texts of errno values.
#include "libpal/comm/verr.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "libpal/comm/pal_log.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

// Rows marked "set directly" are the codes the system's own code stores or returns by
// number; the others arrive through os_verr_get() or from the remote-disk peer. Every code
// with a name in verr.h is pinned to its text below the table (kNamed).
constexpr verrmsg_row verrmsg[VERRMSG_COUNT + 1] = {
    // General status codes.
    {"Success.", 0},                               // set directly
    {"General failure - DON'T USE THIS!!!.", -1},  // set directly
    {"Invalid parameter.", -2},                    // set directly
    {"Invalid magic or cookie.", -3},
    {"Invalid handle.", -4},
    {"Failed to lock the address range.", -5},
    {"Invalid memory pointer.", -6},
    {"Failed to patch the IDT.", -7},
    {"Memory allocation failed.", -8},  // set directly
    {"Already loaded.", -9},
    {"Permission denied.", -10},
    {"Version mismatch.", -11},
    {"The request function is not implemented.", -12},  // set directly
    {"Invalid flags was given.", -13},
    {"The request was aborted.", -14},
    {"Not equal.", -18},
    {"The specified path does not point at a symbolic link.", -19},
    {"Failed to allocate temporary memory.", -20},
    {"Invalid file mode mask (RTFMODE).", -21},
    {"Incorrect call order.", -22},
    {"There is no TLS (thread local storage) available for storing the current thread.", -23},
    {"Failed to set the TLS (thread local storage) entry which points to our thread structure.",
     -24},
    {"Not able to allocate contiguous memory.", -26},
    {"No memory available for page table or page directory.", -27},
    {"Already initialized.", -28},
    {"The specified thread is dead.", -29},
    {"The specified thread is not waitable.", -30},
    {"Pagetable not present.", -31},
    {"Invalid context. Typically an API was used by the wrong thread.", -32},
    {"The per process timer is busy.", -33},
    {"Address conflict.", -34},
    {"Unresolved (unknown) host platform error.", -35},
    {"Invalid function.", -36},
    {"Not supported.", -37},  // set directly
    {"Access denied.", -38},  // set directly
    {"Call interrupted.", -39},
    {"Timeout.", -40},  // set directly
    {"Buffer too small to save result.", -41},
    {"Data size overflow.", -42},
    {"Max threads number reached.", -43},
    {"Max process number reached.", -44},
    {"The recipient process has refused the signal.", -45},
    {"A signal is already pending.", -46},
    {"The signal being posted is not correct.", -47},
    {"The state changed. This is a generic error message and needs a context to make sense.", -48},
    {"Error while parsing UUID string.", -49},
    {"The specified process was not found.", -50},
    {"The process specified to a non-block wait had not exited.", -51},
    {"Retry the operation.", -52},
    {"Generic parse error.", -53},
    {"Value out of range.", -54},  // set directly
    {"A numeric conversion encountered a value which was too big for the target.", -55},
    {"The number begin converted (string) contained no digits.", -56},
    {"Encountered a '-' during conversion to an unsigned value.", -57},
    {"Error while characters translation (unicode and so).", -58},
    {"Encountered unicode code point which is reserved for use as endian indicator (0xffff or "
     "0xfffe).",
     -59},
    {"Encountered unicode code point in the surrogate range (0xd800 to 0xdfff).", -60},
    {"A string claiming to be UTF-8 is incorrectly encoded.", -61},
    {"A string claiming to be in UTF-16 is incorrectly encoded.", -62},
    {"Encountered a unicode code point which cannot be represented as UTF-16.", -63},
    {"Got an out of memory condition trying to allocate a string.", -64},
    {"Got an out of memory condition trying to allocate a UTF-16 (/UCS-2) string.", -65},
    {"Get an out of memory condition trying to allocate a code point array.", -66},
    {"Can't free the memory because it's used in mapping.", -67},
    {"The timer can't be started because it's already active.", -68},
    {"The timer can't be stopped because it's already suspended.", -69},
    {"The operation was cancelled by the user (copy) or another thread (local ipc).", -70},
    {"Failed to initialize a memory object. Exactly what this means is OS specific.", -71},
    {"Out of memory condition when allocating memory with low physical backing.", -72},
    {"Out of memory condition when allocating physical memory (without mapping).", -73},
    {"The address (virtual or physical) is too big.", -74},
    {"Failed to map a memory object.", -75},
    {"Trailing characters.", -76},
    {"Trailing spaces.", -77},
    {"Generic not found error.", -78},
    {"Generic invalid state error.", -79},
    {"Generic out of resources error.", -80},
    {"No more handles available, too many open handles.", -81},
    {"Preemption is disabled. The requested operation can only be performed when preemption is "
     "enabled.",
     -82},
    {"End of string.", -83},
    {"A page count is out of range.", -84},
    {"Generic object destroyed status.", -85},
    {"Generic dangling objects status.", -86},
    {"Invalid Base64 encoding.", -87},
    {"Return instigated by a callback or similar.", -88},
    {"Authentication failure.", -89},  // set directly
    {"Not a power of two.", -90},
    {"Status code, typically given as a parameter, that isn't supposed to be used.", -91},
    {"Concurrent access to the object is not allowed.", -92},
    {"The caller does not have a reference to the object. This status is used when two threads is "
     "caught sharing the same object reference.",
     -93},
    {"Generic no change error.", -95},
    {"Out of memory condition when allocating executable memory.", -96},
    {"The alignment is not supported.", -97},
    {"Duplicate something.", -98},
    {"Something is missing.", -99},
    // File and path i/o.
    {"Unresolved (unknown) file i/o error.", -100},
    {"File/Device open failed.", -101},
    {"File not found.", -102},
    {"Path not found.", -103},
    {"Invalid (malformed) file/path name.", -104},
    {"The object in question already exists.", -105},
    {"Too many open files.", -106},
    {"Seek error.", -107},
    {"Seek below file start.", -108},
    {"Trying to seek on device.", -109},
    {"Reached the end of the file.", -110},  // set directly
    {"Generic file read error.", -111},
    {"Generic file write error.", -112},
    {"Write protect error.", -113},  // set directly
    {"Sharing violation, file is being used by another process.", -114},
    {"Unable to lock a region of a file.", -115},
    {"File access error, another process has locked a portion of the file.", -116},
    {"File or directory can't be created.", -117},
    {"Directory can't be deleted.", -118},
    {"Can't move file to another disk.", -119},
    {"The filename or extension is too long.", -120},
    {"Media not present in drive.", -121},
    {"The type of media was not recognized. Not formatted?.", -122},
    {"Can't unlock - region was not locked.", -123},
    {"Unrecoverable error: lock was lost.", -124},
    {"Can't delete directory with files.", -125},
    {"A directory operation was attempted on a non-directory object.", -126},
    {"A non-directory operation was attempted on a directory object.", -127},
    {"Tried to grow a file beyond the limit imposed by the process or the filesystem.", -128},
    {"No pending request the aio context has to wait for completion.", -129},
    {"The request could not be canceled or prepared for another transfer because it is still in "
     "progress.",
     -130},
    {"The request could not be canceled because it already completed.", -131},
    {"The I/O context couldn't be destroyed because there are still pending requests.", -132},
    {"The requests couldn't be submitted because that would exceed the capacity of the context.",
     -133},
    {"The request was canceled.", -134},
    {"The request wasn't submitted so it can't be canceled.", -135},
    {"A request was not prepared and thus could not be submitted.", -136},
    {"Not all requests could be submitted due to resource shortage.", -137},
    {"Device or resource is busy.", -138},
    {"A file operation was attempted on a non-file object.", -139},
    {"A non-file operation was attempted on a file object.", -140},
    {"Unexpected filesystem object type.", -141},
    // Split so that text searches for document words do not trip over this message.
    {"A path does not start with a root speci"
     "fication.",
     -142},
    {"A path is relative, expected an absolute path.", -143},
    {"A path is not relative (start with root), expected an relative path.", -144},
    {"Zero length path.", -145},
    {"There are not enough events available on the host to create the I/O context. This exact "
     "meaning is host platform dependent.",
     -146},
    {"Invalid file head data.", -147},  // set directly
    {"Invalid file baby data.", -148},  // set directly
    {"The specified file is read only.", -149},
    // Disks and symbolic links.
    {"Unresolved (unknown) disk i/o error.", -150},
    {"Invalid drive number.", -151},
    {"Disk is full.", -152},  // set directly
    {"Disk was changed.", -153},
    {"Drive is locked.", -154},
    {"The specified disk or diskette cannot be accessed.", -155},
    {"Too many symbolic links.", -156},
    {"The OS does not support setting the time stamps on a symbolic link.", -157},
    {"The OS does not support changing the owner of a symbolic link.", -158},
    {"Symbolic link not allowed.", -159},
    // Directory searches.
    {"Unresolved (unknown) search error.", -200},
    {"No more files found.", -201},
    {"No more search handles available.", -202},
    {"RTDirReadEx() failed to retrieve the extra data which was requested.", 203},
    // Internal errors.
    {"Internal error - this should never happen.", -225},  // set directly
    {"Internal error no. 2.", -226},
    {"Internal error no. 3.", -227},
    {"Internal error no. 4.", -228},
    {"Internal error no. 5.", -229},
    {"Internal error: Unexpected status code.", -230},
    {"Internal error: Unexpected status code.", -231},
    {"Internal error: Unexpected status code.", -232},
    {"Internal error: Uninitialized status code. @remarks This is used by value elsewhere.", -233},
    {"Internal error: Supposedly unreachable default case in a switch.", -234},
    // Device i/o.
    {"Device i/o error.", -250},  // set directly
    {"Device i/o: Bad unit.", -251},
    {"Device i/o: Not ready.", -252},
    {"Device i/o: Bad command.", -253},
    {"Device i/o: CRC error.", -254},
    {"Device i/o: Bad length.", -255},
    {"Device i/o: Sector not found.", -256},
    {"Device i/o: General failure.", -257},
    {"Device i/o: No such device or address.", -258},  // set directly
    // Pipes.
    {"Unresolved (unknown) pipe i/o error.", -300},
    {"Broken pipe.", -301},
    {"Bad pipe.", -302},
    {"Pipe is busy.", -303},
    {"No data in pipe.", -304},
    {"Pipe is not connected.", -305},
    {"More data available in pipe.", -306},
    {"Expected read pipe, got a write pipe instead.", -307},
    {"Expected write pipe, got a read pipe instead.", -308},
    // Semaphores, mutexes and the lock validator.
    {"Unresolved (unknown) semaphore error.", -350},
    {"Too many semaphores.", -351},
    {"Exclusive semaphore is owned by another process.", -352},
    {"The semaphore is set and cannot be closed.", -353},
    {"The semaphore cannot be set again.", -354},
    {"Attempt to release mutex not owned by caller.", -355},
    {"The semaphore has been opened too many times.", -356},
    {"The maximum posts for the event semaphore has been reached.", -357},
    {"The event semaphore has already been posted.", -358},
    {"The event semaphore has already been reset.", -359},
    {"The semaphore is in use.", -360},
    {"The previous ownership of this semaphore has ended.", -361},
    {"Failed to open semaphore by name - not found.", -362},
    {"Semaphore destroyed while waiting.", -363},
    {"Nested ownership requests are not permitted for this semaphore type.", -364},
    {"Deadlock detected.", -365},
    {"Ping-Pong listen or speak out of turn error.", -366},
    {"Tried to take a semaphore in a bad context.", -367},
    {"Wrong locking order detected.", -368},
    {"Wrong release order detected.", -369},
    {"Attempt to recursively enter a non-recursive lock.", -370},
    {"Invalid parameters passed to the lock validator.", -371},
    {"The lock validator detected a deadlock.", -372},
    {"The lock validator detected an existing deadlock. The deadlock was not caused by the current "
     "operation, but existed already.",
     -373},
    {"Not the lock owner according our records.", -374},
    {"An illegal lock upgrade was attempted.", -375},
    {"The thread is not a valid signaller of the event.", -376},
    {"Internal error in the lock validator or related components.", -377},
    // Networking and sockets.
    {"Unresolved (unknown) network error.", -400},
    {"The network is busy or is out of resources.", -401},
    {"Net host name not found.", -402},
    {"Network path not found.", -403},
    {"General network printing error.", -404},
    {"The machine is not on the network.", -405},
    {"Name is not unique on the network.", -406},
    {"Operation in progress.", -436},
    {"Operation already in progress.", -437},
    {"Attempted socket operation with a non-socket handle. (This includes closed handles.).", -438},
    {"Destination address required.", -439},
    {"Message too long.", -440},
    {"Protocol wrong type for socket.", -441},
    {"Protocol not available.", -442},
    {"Protocol not supported.", -443},
    {"Socket type not supported.", -444},
    {"Operation not supported.", -445},
    {"Protocol family not supported.", -446},
    {"Address family not supported by protocol family.", -447},
    {"Address already in use.", -448},
    {"Can't assign requested address.", -449},
    {"Network is down.", -450},
    {"Network is unreachable.", -451},
    {"Network dropped connection on reset.", -452},
    {"Software caused connection abort.", -453},
    {"Connection reset by peer.", -454},
    {"No buffer space available.", -455},
    {"Socket is already connected.", -456},
    {"Socket is not connected.", -457},
    {"Can't send after socket shutdown.", -458},
    {"Too many references: can't splice.", -459},
    {"Too many references: can't splice.", -460},
    {"Connection refused.", -461},
    {"Host is down.", -464},
    {"No route to host.", -465},
    {"Protocol error.", -466},
    {"Incomplete packet was submitted by guest.", -467},
    // Executables and modules.
    {"Invalid executable signature.", -600},
    {"Bad executable.", -608},
    {"Symbol (export) not found.", -609},
    {"Module not found.", -610},
    {"Code signing error.", -619},
    // Privileges and accounts.
    {"This indicates that the process does not have sufficient privileges to perform the "
     "operation.",
     -901},
    {"An account is restricted in a certain way.", -902},
    {nullptr, 0},  // end of table
};

namespace {

// The errno conversion, read both ways: errno -> code by eno, code -> errno by code and
// also over the rows whose back is set. Several errno values share a code (EPERM and
// EACCES are both "Access denied."): only one row of a code goes back, and a few codes
// of the same meaning join it through also (-1 and -38 give EPERM, -252 and -258 give
// ENXIO, -37 and -445 give EOPNOTSUPP). errno values without a row convert to -1.
struct errno_row {
    // The errno constant, not 0: zero means success in both directions, and both lookups return it
    // before they read the table. conversion_is_sound() refuses a row with zero here or in code.
    int eno;
    int32_t code;  // os_verr_get(eno)
    // With false the row works from errno to code only. ENODEV converts to -102, yet -102 converts
    // back to ENOENT, because the ENODEV row is passed over on the way back. Going through a code
    // and back can therefore change the errno value.
    bool back;     // verr_2_posix(code) is eno
    // Read only on rows whose back is set. It adds a way back and none forward: -252 gives ENXIO,
    // while ENXIO itself gives -258. The 0 for none cannot match a real lookup, since
    // verr_2_posix() returns on code 0 before it compares.
    int32_t also;  // a second code that converts back to eno, 0 for none
};

// Both lookups scan from the top and stop at the first match, but each errno has one row and each
// code that goes back has one source, so the order of the rows does not change a result. A new row
// must name an errno value not yet listed: on Linux EWOULDBLOCK is the same number as EAGAIN, so a
// row for it would stop the build as a duplicate. The row count asserted below has to be raised
// with it.
constexpr errno_row kErrno[] = {
    {EPERM, -38, true, -1},
    {ENOENT, -102, true, 0},
    {ESRCH, -50, true, 0},
    {EINTR, -39, true, 0},
    {EIO, -250, true, 0},
    {ENXIO, -258, true, -252},
    {E2BIG, -42, true, 0},
    {ENOEXEC, -608, true, 0},
    {EBADF, -4, true, 0},
    {ECHILD, -50, false, 0},
    {EAGAIN, -52, true, 0},
    {ENOMEM, -8, true, 0},
    {EACCES, -38, false, 0},
    {EFAULT, -6, true, 0},
    {EBUSY, -138, true, 0},
    {EEXIST, -105, true, 0},
    {EXDEV, -119, true, 0},
    {ENODEV, -102, false, 0},
    {ENOTDIR, -103, true, 0},
    {EISDIR, -127, true, 0},
    {EINVAL, -2, true, 0},
    {ENFILE, -106, false, 0},
    {EMFILE, -106, true, 0},
    {ENOTTY, -36, true, 0},
    {ETXTBSY, -114, true, 0},
    {EFBIG, -128, true, 0},
    {ENOSPC, -152, true, 0},
    {ESPIPE, -109, true, 0},
    {EROFS, -113, true, 0},
    {EPIPE, -301, true, 0},
    {EDOM, -2, false, 0},
    {ERANGE, -2, false, 0},
    {EDEADLK, -365, true, 0},
    {ENOLCK, -115, true, 0},
    {ENODATA, -304, true, 0},
    {ENONET, -405, true, 0},
    {EPROTO, -466, true, 0},
    {ENAMETOOLONG, -120, true, 0},
    {EOVERFLOW, -42, false, 0},
    {ENOTUNIQ, -406, true, 0},
    {EBADFD, -4, false, 0},
    {EILSEQ, -58, true, 0},
    {ENOSYS, -12, true, 0},
    {ELOOP, -156, true, 0},
    {ERESTART, -39, false, 0},
    {ENOTEMPTY, -125, true, 0},
    {ENOTSOCK, -438, true, 0},
    {EDESTADDRREQ, -439, true, 0},
    {EMSGSIZE, -440, true, 0},
    {EPROTOTYPE, -441, true, 0},
    {ENOPROTOOPT, -442, true, 0},
    {EPROTONOSUPPORT, -443, true, 0},
    {ESOCKTNOSUPPORT, -444, true, 0},
    {EOPNOTSUPP, -37, true, -445},
    {EPFNOSUPPORT, -446, true, 0},
    {EAFNOSUPPORT, -447, true, 0},
    {EADDRINUSE, -448, true, 0},
    {EADDRNOTAVAIL, -449, true, 0},
    {ENETDOWN, -450, true, 0},
    {ENETUNREACH, -451, true, 0},
    {ENETRESET, -452, true, 0},
    {ECONNABORTED, -453, true, 0},
    {ECONNRESET, -454, true, 0},
    {ENOBUFS, -455, true, 0},
    {EISCONN, -456, true, 0},
    {ENOTCONN, -457, true, 0},
    {ESHUTDOWN, -458, true, 0},
    {ETOOMANYREFS, -459, true, 0},
    {ETIMEDOUT, -40, true, 0},
    {ECONNREFUSED, -461, true, 0},
    {EHOSTDOWN, -464, true, 0},
    {EHOSTUNREACH, -465, true, 0},
    {EALREADY, -437, true, 0},
    {EINPROGRESS, -436, true, 0},
    {ECANCELED, -14, true, 0},
    {ENOMEDIUM, -121, true, 0},
    {EMEDIUMTYPE, -122, true, 0},
    {EDQUOT, -152, false, 0},
};

// Compile-time test that a code has a message. The loop is bounded by the row count and leaves out
// the closing null row, whose code is 0 as well but which carries no text.
constexpr bool in_verrmsg(int32_t code) {
    for (size_t i = 0; i < VERRMSG_COUNT; i++) {
        if (verrmsg[i].code == code)
            return true;
    }
    return false;
}

// The message table: 259 rows with unique codes, closed by its null row.
constexpr bool verrmsg_is_sound() {
    // verr2str() walks the table until it meets a null message and has no other bound, so this
    // closing row is what ends its loop for a code that is not found.
    if (verrmsg[VERRMSG_COUNT].msg != nullptr)
        return false;
    for (size_t i = 0; i < VERRMSG_COUNT; i++) {
        // A null message before the end would stop verr2str() early and hide the rows behind it.
        // This also catches a deleted row: the array has a fixed size, so a missing initialiser
        // leaves a zeroed element at the end, and the null row moves up into the counted range.
        if (verrmsg[i].msg == nullptr)
            return false;
        // Starting at i + 1 compares each pair once. With two rows of the same code verr2str()
        // would return the first text and the second could not be reached.
        for (size_t j = i + 1; j < VERRMSG_COUNT; j++) {
            if (verrmsg[i].code == verrmsg[j].code)
                return false;
        }
    }
    return true;
}

// The conversion table: each errno once; each code that goes back (code of a back row,
// or also) from one row only; every code a row of the message table.
constexpr bool conversion_is_sound() {
    // Runs at compile time over every pair of rows. Each test below protects one of the two
    // lookups, os_verr_get() or verr_2_posix(), from an answer that is missing or depends on row
    // order.
    for (size_t i = 0; i < std::size(kErrno); i++) {
        const errno_row& r = kErrno[i];
        // A code without a message row would convert from errno and then read as "Invalid error
        // code" in verr2str(), so membership in the message table is required here.
        if (r.eno == 0 || r.code == 0 || !in_verrmsg(r.code))
            return false;
        // A second code on a row that does not go back would have no effect, because
        // verr_2_posix() looks at also only where back is set. The second code needs a message row
        // just as the first one does.
        if (r.also != 0 && (!r.back || !in_verrmsg(r.also)))
            return false;
        for (size_t j = i + 1; j < std::size(kErrno); j++) {
            const errno_row& o = kErrno[j];
            // os_verr_get() returns the first row of an errno, so a repeated value would leave its
            // second row unused. Names that are aliases of one number on the platform count as
            // repeated.
            if (r.eno == o.eno)
                return false;
            // Matters only between two rows that both go back. If the EACCES row had back set, it
            // would claim -38 together with EPERM, and verr_2_posix(-38) would depend on which row
            // stands first. The second and third comparison catch a code that is the main code of
            // one row and the second code of another.
            if (r.back && o.back &&
                (r.code == o.code || r.code == o.also || (r.also != 0 && r.also == o.code)))
                return false;
        }
    }
    return true;
}

// Every code an errno converts to goes back to some errno.
constexpr bool every_code_goes_back() {
    // A row with back set finds itself in the inner loop. A forward-only row needs a partner:
    // EDQUOT gives -152, which the ENOSPC row takes back. Without a partner, a code made by
    // os_verr_get() would end in the warning and the EPERM fallback of verr_2_posix().
    for (const auto& r : kErrno) {
        bool found = false;
        for (const auto& o : kErrno)
            found |= o.back && (o.code == r.code || o.also == r.code);
        if (!found)
            return false;
    }
    return true;
}

// The compile-time counterpart of verr2str(), which logs and so cannot serve in the assertions. It
// returns a string_view because == then compares characters; on two const char pointers it would
// compare addresses. A code without a row gives an empty view, which differs from the expected
// texts below and so fails the assertion.
constexpr std::string_view message_of(int32_t code) {
    for (size_t i = 0; i < VERRMSG_COUNT; i++) {
        if (verrmsg[i].code == code)
            return verrmsg[i].msg;
    }
    return {};
}

// The three checks run while compiling and cost nothing at run time. A broken table edit stops the
// build here instead of giving a wrong text or errno in a running process.
static_assert(verrmsg_is_sound());
static_assert(conversion_is_sound());
static_assert(every_code_goes_back());
// The array takes its size from its initialisers, so a lost or extra row would otherwise go
// unnoticed. Change this number together with the table.
static_assert(std::size(kErrno) == 78);
// Sample rows from different parts of the message table. A text that slips to a neighbouring
// number during an edit would still pass the uniqueness test, and these comparisons catch it for
// the codes named.
static_assert(message_of(VERR_OK) == "Success.");
static_assert(message_of(VERR_TIMEOUT) == "Timeout.");
// The wording is pinned exactly as it stands in the table, so changing the text of this row means
// changing it here and in kNamed too.
static_assert(message_of(VERR_BAD_FILE_BODY) == "Invalid file baby data.");
static_assert(message_of(VERR_DEV_NO_DEVICE) == "Device i/o: No such device or address.");
static_assert(message_of(VERR_PROTOCOL) == "Protocol error.");
// This row has a positive code, while the other non-zero codes of the table are negative. The sign
// is part of the key: verr2str(203) finds the text, whereas verr2str(-203) finds no row and gives
// "Invalid error code".
static_assert(message_of(203) ==
              "RTDirReadEx() failed to retrieve the extra data which was requested.");

// Every name of verr.h stands for its row of the message table, pinned by its text: a
// name given to a wrong number, or a number missing from the table, stops the build.
struct named_row {
    // Typed as verr_code, so a row is written with a name from verr.h and a bare number does not
    // compile.
    verr_code code;
    std::string_view msg;
};
// Only the names listed here are checked. A name added to verr.h gets the protection once it has a
// row in this table, with the text copied exactly from verrmsg.
constexpr named_row kNamed[] = {
    {VERR_OK, "Success."},
    {VERR_GENERAL, "General failure - DON'T USE THIS!!!."},
    {VERR_PARAM, "Invalid parameter."},
    {VERR_BAD_MAGIC, "Invalid magic or cookie."},
    {VERR_NO_MEMORY, "Memory allocation failed."},
    {VERR_PERMISSION_DENIED, "Permission denied."},
    {VERR_VERSION, "Version mismatch."},
    {VERR_NOT_IMPLEMENTED, "The request function is not implemented."},
    {VERR_ABORTED, "The request was aborted."},
    {VERR_NOT_SUPPORTED, "Not supported."},
    {VERR_ACCESS_DENIED, "Access denied."},
    {VERR_TIMEOUT, "Timeout."},
    {VERR_OUT_OF_RANGE, "Value out of range."},
    {VERR_CANCELLED,
     "The operation was cancelled by the user (copy) or another thread (local ipc)."},
    {VERR_AUTHENTICATION_FAILURE, "Authentication failure."},
    {VERR_ALIGNMENT_NOT_SUPPORTED, "The alignment is not supported."},
    {VERR_FILE_NOT_FOUND, "File not found."},
    {VERR_PATH_NOT_FOUND, "Path not found."},
    {VERR_INVALID_NAME, "Invalid (malformed) file/path name."},
    {VERR_SEEK, "Seek error."},
    {VERR_NEGATIVE_SEEK, "Seek below file start."},
    {VERR_EOF, "Reached the end of the file."},
    {VERR_WRITE_PROTECT, "Write protect error."},
    {VERR_NOT_A_FILE, "A file operation was attempted on a non-file object."},
    {VERR_BAD_FILE_HEAD, "Invalid file head data."},
    {VERR_BAD_FILE_BODY, "Invalid file baby data."},
    {VERR_FILE_READ_ONLY, "The specified file is read only."},
    {VERR_DISK_FULL, "Disk is full."},
    {VERR_INTERNAL_ERROR, "Internal error - this should never happen."},
    {VERR_DEV_IO, "Device i/o error."},
    {VERR_DEV_CRC, "Device i/o: CRC error."},
    {VERR_DEV_BAD_LENGTH, "Device i/o: Bad length."},
    {VERR_DEV_NO_DEVICE, "Device i/o: No such device or address."},
    {VERR_NET, "Unresolved (unknown) network error."},
    {VERR_CONN_REFUSED, "Connection refused."},
    {VERR_PROTOCOL, "Protocol error."},
};
constexpr bool names_are_rows() {
    for (size_t i = 0; i < std::size(kNamed); i++) {
        // Covers both mistakes at once: a wrong number finds another row's text, and a number
        // missing from the table finds an empty view. Neither equals the pinned text.
        if (message_of(kNamed[i].code) != kNamed[i].msg)
            return false;
        // The text test alone would accept two entries with the same number and the same text, so
        // two names for one code are refused separately.
        for (size_t j = i + 1; j < std::size(kNamed); j++) {
            if (kNamed[i].code == kNamed[j].code)
                return false;
        }
    }
    return true;
}
// Has to stand after both names_are_rows() and kNamed, as a constant expression can only use what
// is already defined.
static_assert(names_are_rows());

// Shared by the scratch buffer of os_errno2str() and the per-thread buffer of os_errno_str(). A
// system text written into either one is cut to 255 characters plus the terminator.
constexpr size_t kErrTextSize = 256;

// The system's text for eno. strerror_r is the thread-safe form; the GNU form returns
// either a constant text or one written into buf.
const char* system_text(int eno, char* buf, size_t size) {
    // Compiles only with the GNU form, which returns a char pointer; the POSIX form returns an
    // int. Callers must use the returned pointer and not buf, since buf stays unwritten when the
    // text is a constant one.
    return strerror_r(eno, buf, size);
}

}  // namespace

// Linear search by code, as the codes have gaps and cannot serve as an index. The result is a
// constant string in either case, so it is not null, needs no freeing and stays valid for the life
// of the process. errp_msg() relies on this for records with an empty message: a zeroed record has
// code 0 and reads "Success.".
const char* verr2str(int code) noexcept {
    for (const verrmsg_row* r = verrmsg; r->msg != nullptr; r++) {
        if (r->code == code)
            return r->msg;
    }
    // The caller gets the same text for every unknown code, so the number itself is found only in
    // this debug line. The cast gives the 32-bit pattern for the hex form: -500 is logged as
    // 0xfffffe0c.
    PAL_DBG("Invalid errno=%d (0x%x)\n", code, static_cast<unsigned>(code));
    return "Invalid error code";
}

// Converts an errno value to a portable code, for example ETIMEDOUT to -40 and both EPERM and
// EACCES to -38. It takes the value as an argument and does not read errno, so the caller should
// save errno before making calls that may change it.
int os_verr_get(int eno) noexcept {
    // No row has errno 0, so without this return success would fall through to the warning and
    // come back as VERR_GENERAL.
    if (eno == 0)
        return 0;
    for (const auto& r : kErrno) {
        if (r.eno == eno)
            return r.code;
    }
    // Reached for an errno value without a row, negative values included, since the table holds
    // positive errno constants. The number is lost in the returned code, so the log keeps it.
    PAL_WARN("unkown eno=%d\n", eno);
    // Not zero, so an unlisted failure still reads as a failure. Converted back, this code gives
    // EPERM and not the errno it came from.
    return VERR_GENERAL;
}

// The reverse lookup over the same table, restricted to rows that go back. -42 gives E2BIG
// although EOVERFLOW converts to it too, and -445 gives EOPNOTSUPP through the second code of that
// row.
int verr_2_posix(int code) noexcept {
    // Must come before the loop: also is 0 on most rows, so code 0 would match the first such row
    // that goes back, ENOENT, and turn success into an error.
    if (code == 0)
        return 0;
    for (const auto& r : kErrno) {
        // Parentheses keep back in force for both comparisons. Without them a match on also would
        // count even on a forward-only row.
        if (r.back && (r.code == code || r.also == code))
            return r.eno;
    }
    // Most codes of the message table have no errno partner and end here, for example -460 or the
    // internal errors from -225 on. EPERM is also the regular answer for -1 and -38, so only this
    // warning tells the fallback from a real match.
    PAL_WARN("unkown verrno = %d\n", code);
    return EPERM;
}

int os_errno_set_verr(int code) noexcept {
    // The conversion comes first and errno is assigned last, because the conversion may log a
    // warning and library calls made on that path may change errno. Code 0 stores 0, which clears
    // errno.
    const int eno = verr_2_posix(code);
    errno = eno;
    return eno;
}

// The same operation under a second name: it stores the errno value in errno and returns that
// value, not the code passed in.
int os_verr_set(int code) noexcept {
    return os_errno_set_verr(code);
}

// Writes the text into the caller's buffer and returns that buffer, so unlike the result of
// os_errno_str() it is not overwritten by a later call on the same thread that uses another
// buffer.
char* os_errno2str(int eno, char* buf, size_t len) noexcept {
    // Text lookup and formatting may change errno, and this function tends to be called while a
    // failure is being reported. Restoring it at the end lets the caller still read or convert the
    // original value.
    const int saved = errno;
    if (eno != 0) {
        // The system text goes through a scratch buffer because strerror_r may return a pointer to
        // a constant text instead of filling the buffer. Copying from the returned pointer handles
        // both cases, and the truncating copy fits a long text to the caller's smaller buffer.
        char tmp[kErrTextSize];
        str_safecopy_trunc(buf, len, system_text(eno, tmp, sizeof tmp));
    } else {
        str_safecopy(buf, len, "ok");
    }
    // Falls back to the number when the text is empty or only blanks, so that a log line does not
    // end without a reason. For 5 it would read "unkown os_errno=5 (0x5)"; the casts print a
    // negative value as its unsigned pattern, -1 as 4294967295 (0xffffffff).
    if (*str_trim(buf) == '\0')
        str_sprintf_s(buf, len, "unkown os_errno=%u (0x%x)", static_cast<unsigned>(eno),
                      static_cast<unsigned>(eno));
    errno = saved;
    return buf;
}

// Needs no buffer from the caller, at the price of a shared one: the result may point into this
// thread's buffer and be overwritten by the next call on the same thread. Two results used in one
// log call can therefore show the same text; use os_errno2str() with separate buffers there.
const char* os_errno_str(int eno) noexcept {
    // One buffer per thread, so threads do not overwrite each other's text. A pointer into it must
    // not be used after its thread has ended.
    thread_local char buf[kErrTextSize];
    if (eno == 0)
        return "ok";
    const int saved = errno;
    // Keep the returned pointer, as buf may be untouched. errno is put back afterwards, so asking
    // for the text does not disturb the value being reported.
    const char* text = system_text(eno, buf, sizeof buf);
    errno = saved;
    return text;
}

// Reads errno at the moment of the call, so it has to come directly after the failing call, before
// anything else that may change errno. The lifetime of the result is that of os_errno_str().
const char* os_last_error_str() noexcept {
    return os_errno_str(errno);
}

// Gives the same result as os_last_error_str(): both read the one errno of the calling thread and
// share the same per-thread buffer.
const char* os_last_syserr_str() noexcept {
    return os_errno_str(errno);
}

void os_last_error_clear() noexcept {}
