// Libraries that only some runs need (libcurl for URLs, the image libraries for E01,
// VMDK, VHD, QCOW and split raw images, mbed TLS for ciphers and TLS, liblz4, libxxhash
// and zlib for vzz images, XXH3 digests and VMDK grains) are loaded when a run first
// calls into them, not at every start: loading and relocating libcurl and what it pulls
// in (TLS, Kerberos, LDAP, ...) and the image libraries cost more than a whole small
// copy, and each further library adds to every start.
//
// Each function of those libraries that the command calls has a stub of the same name
// here (hidden, so that it never stands in for the library's own symbol inside the
// library). A stub jumps through its slot; the slot first holds a resolver that keeps
// every argument register, loads the library once, looks the symbol up, stores its
// address in the slot and jumps there. So a stub passes any call on unchanged, variadic
// ones included (curl_easy_setopt), and costs one indirect jump after the first call.
// The command links with --as-needed, so the libraries whose every symbol is given here
// are no longer loaded at start-up.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

struct lazy_lib {
    const char* soname;
    void* handle;
};

std::mutex g_lazy_mutex;

}  // namespace

extern "C" {

// The libraries, by the name their package installs.
__attribute__((visibility("hidden"))) lazy_lib vz_lazy_lib_curl = {"libcurl.so.4", nullptr};
__attribute__((visibility("hidden"))) lazy_lib vz_lazy_lib_ewf = {"libewf.so.2", nullptr};
__attribute__((visibility("hidden"))) lazy_lib vz_lazy_lib_vmdk = {"libvmdk.so.1", nullptr};
__attribute__((visibility("hidden"))) lazy_lib vz_lazy_lib_vhdi = {"libvhdi.so.1", nullptr};
__attribute__((visibility("hidden"))) lazy_lib vz_lazy_lib_qcow = {"libqcow.so.1", nullptr};
__attribute__((visibility("hidden"))) lazy_lib vz_lazy_lib_smraw = {"libsmraw.so.1", nullptr};
__attribute__((visibility("hidden")))
lazy_lib vz_lazy_lib_mbedcrypto = {"libmbedcrypto.so.7", nullptr};
__attribute__((visibility("hidden"))) lazy_lib vz_lazy_lib_mbedtls = {"libmbedtls.so.14", nullptr};
__attribute__((visibility("hidden"))) lazy_lib vz_lazy_lib_mbedx509 = {"libmbedx509.so.1", nullptr};
__attribute__((visibility("hidden"))) lazy_lib vz_lazy_lib_lz4 = {"liblz4.so.1", nullptr};
__attribute__((visibility("hidden"))) lazy_lib vz_lazy_lib_xxhash = {"libxxhash.so.0", nullptr};
__attribute__((visibility("hidden"))) lazy_lib vz_lazy_lib_z = {"libz.so.1", nullptr};

// Loads the library (once) and finds the symbol; the slot then holds its address. A
// library or symbol that cannot be found ends the process as a missing library would
// have ended it at start-up, with the loader's reason.
__attribute__((visibility("hidden"))) void* vz_lazy_resolve(void** slot, const char* name,
                                                            lazy_lib* lib) {
    std::lock_guard<std::mutex> lock(g_lazy_mutex);
    if (lib->handle == nullptr) {
        lib->handle = dlopen(lib->soname, RTLD_NOW | RTLD_LOCAL);
    }
    void* fn = lib->handle != nullptr ? dlsym(lib->handle, name) : nullptr;
    if (fn == nullptr) {
        const char* why = dlerror();
        char msg[512];
        int n = snprintf(msg, sizeof msg, "vzdd: cannot load %s from %s: %s\n", name, lib->soname,
                         why != nullptr ? why : "not found");
        if (n > 0) {
            ssize_t w = write(2, msg, strnlen(msg, sizeof msg));
            (void)w;
        }
        _exit(1);
    }
    __atomic_store_n(slot, fn, __ATOMIC_RELEASE);
    return fn;
}

}  // extern "C"

// One stub, its slot, its name and its resolver entry. The resolver entry keeps the six
// integer argument registers, %rax (the vector count of a variadic call), %r10 and
// %xmm0-%xmm7, with the stack aligned to 16 bytes for the call.
#define VZ_LAZY_STUB(lib, sym)                              \
    __asm__(                                                \
        ".pushsection .data.rel.local,\"aw\"\n"             \
        ".balign 8\n"                                       \
        "vz_lazy_slot_" #sym                                \
        ":\n"                                               \
        ".quad vz_lazy_res_" #sym                           \
        "\n"                                                \
        ".popsection\n"                                     \
        ".pushsection .rodata.str1.1,\"aMS\",@progbits,1\n" \
        "vz_lazy_name_" #sym                                \
        ":\n"                                               \
        ".asciz \"" #sym                                    \
        "\"\n"                                              \
        ".popsection\n"                                     \
        ".text\n"                                           \
        ".globl " #sym                                      \
        "\n"                                                \
        ".hidden " #sym                                     \
        "\n"                                                \
        ".type " #sym ",@function\n" #sym                   \
        ":\n"                                               \
        "jmp *vz_lazy_slot_" #sym                           \
        "(%rip)\n"                                          \
        ".size " #sym ",.-" #sym                            \
        "\n"                                                \
        ".type vz_lazy_res_" #sym                           \
        ",@function\n"                                      \
        "vz_lazy_res_" #sym                                 \
        ":\n"                                               \
        "push %rbp\n"                                       \
        "mov %rsp,%rbp\n"                                   \
        "push %rdi\n"                                       \
        "push %rsi\n"                                       \
        "push %rdx\n"                                       \
        "push %rcx\n"                                       \
        "push %r8\n"                                        \
        "push %r9\n"                                        \
        "push %rax\n"                                       \
        "push %r10\n"                                       \
        "sub $128,%rsp\n"                                   \
        "movdqu %xmm0,0(%rsp)\n"                            \
        "movdqu %xmm1,16(%rsp)\n"                           \
        "movdqu %xmm2,32(%rsp)\n"                           \
        "movdqu %xmm3,48(%rsp)\n"                           \
        "movdqu %xmm4,64(%rsp)\n"                           \
        "movdqu %xmm5,80(%rsp)\n"                           \
        "movdqu %xmm6,96(%rsp)\n"                           \
        "movdqu %xmm7,112(%rsp)\n"                          \
        "lea vz_lazy_slot_" #sym                            \
        "(%rip),%rdi\n"                                     \
        "lea vz_lazy_name_" #sym                            \
        "(%rip),%rsi\n"                                     \
        "lea vz_lazy_lib_" #lib                             \
        "(%rip),%rdx\n"                                     \
        "call vz_lazy_resolve\n"                            \
        "mov %rax,%r11\n"                                   \
        "movdqu 0(%rsp),%xmm0\n"                            \
        "movdqu 16(%rsp),%xmm1\n"                           \
        "movdqu 32(%rsp),%xmm2\n"                           \
        "movdqu 48(%rsp),%xmm3\n"                           \
        "movdqu 64(%rsp),%xmm4\n"                           \
        "movdqu 80(%rsp),%xmm5\n"                           \
        "movdqu 96(%rsp),%xmm6\n"                           \
        "movdqu 112(%rsp),%xmm7\n"                          \
        "add $128,%rsp\n"                                   \
        "pop %r10\n"                                        \
        "pop %rax\n"                                        \
        "pop %r9\n"                                         \
        "pop %r8\n"                                         \
        "pop %rcx\n"                                        \
        "pop %rdx\n"                                        \
        "pop %rsi\n"                                        \
        "pop %rdi\n"                                        \
        "pop %rbp\n"                                        \
        "jmp *%r11\n"                                       \
        ".size vz_lazy_res_" #sym ",.-vz_lazy_res_" #sym "\n");

// libcurl: the URL driver.
VZ_LAZY_STUB(curl, curl_easy_cleanup)
VZ_LAZY_STUB(curl, curl_easy_getinfo)
VZ_LAZY_STUB(curl, curl_easy_init)
VZ_LAZY_STUB(curl, curl_easy_perform)
VZ_LAZY_STUB(curl, curl_easy_setopt)
VZ_LAZY_STUB(curl, curl_easy_strerror)
VZ_LAZY_STUB(curl, curl_free)
VZ_LAZY_STUB(curl, curl_global_cleanup)
VZ_LAZY_STUB(curl, curl_global_init)
VZ_LAZY_STUB(curl, curl_slist_append)
VZ_LAZY_STUB(curl, curl_slist_free_all)
VZ_LAZY_STUB(curl, curl_url)
VZ_LAZY_STUB(curl, curl_url_cleanup)
VZ_LAZY_STUB(curl, curl_url_get)
VZ_LAZY_STUB(curl, curl_url_set)

// libewf: E01/Ex01/L01/Lx01/S01 images, read and written.
VZ_LAZY_STUB(ewf, libewf_error_backtrace_sprint)
VZ_LAZY_STUB(ewf, libewf_error_free)
VZ_LAZY_STUB(ewf, libewf_error_sprint)
VZ_LAZY_STUB(ewf, libewf_get_version)
VZ_LAZY_STUB(ewf, libewf_glob)
VZ_LAZY_STUB(ewf, libewf_glob_free)
VZ_LAZY_STUB(ewf, libewf_handle_close)
VZ_LAZY_STUB(ewf, libewf_handle_free)
VZ_LAZY_STUB(ewf, libewf_handle_get_bytes_per_sector)
VZ_LAZY_STUB(ewf, libewf_handle_get_checksum_error)
VZ_LAZY_STUB(ewf, libewf_handle_get_media_size)
VZ_LAZY_STUB(ewf, libewf_handle_get_number_of_checksum_errors)
VZ_LAZY_STUB(ewf, libewf_handle_get_offset)
VZ_LAZY_STUB(ewf, libewf_handle_get_utf8_hash_value)
VZ_LAZY_STUB(ewf, libewf_handle_get_utf8_header_value)
VZ_LAZY_STUB(ewf, libewf_handle_initialize)
VZ_LAZY_STUB(ewf, libewf_handle_open)
VZ_LAZY_STUB(ewf, libewf_handle_read_random)
VZ_LAZY_STUB(ewf, libewf_handle_segment_files_corrupted)
VZ_LAZY_STUB(ewf, libewf_handle_set_bytes_per_sector)
VZ_LAZY_STUB(ewf, libewf_handle_set_compression_values)
VZ_LAZY_STUB(ewf, libewf_handle_set_format)
VZ_LAZY_STUB(ewf, libewf_handle_set_maximum_segment_size)
VZ_LAZY_STUB(ewf, libewf_handle_set_media_size)
VZ_LAZY_STUB(ewf, libewf_handle_set_read_zero_chunk_on_error)
VZ_LAZY_STUB(ewf, libewf_handle_set_utf8_hash_value)
VZ_LAZY_STUB(ewf, libewf_handle_set_utf8_header_value)
VZ_LAZY_STUB(ewf, libewf_handle_write_buffer)
VZ_LAZY_STUB(ewf, libewf_handle_write_finalize)

// libqcow: QCOW images.
VZ_LAZY_STUB(qcow, libqcow_error_backtrace_sprint)
VZ_LAZY_STUB(qcow, libqcow_error_free)
VZ_LAZY_STUB(qcow, libqcow_error_sprint)
VZ_LAZY_STUB(qcow, libqcow_file_close)
VZ_LAZY_STUB(qcow, libqcow_file_free)
VZ_LAZY_STUB(qcow, libqcow_file_get_media_size)
VZ_LAZY_STUB(qcow, libqcow_file_initialize)
VZ_LAZY_STUB(qcow, libqcow_file_open)
VZ_LAZY_STUB(qcow, libqcow_file_read_buffer_at_offset)
VZ_LAZY_STUB(qcow, libqcow_get_version)

// libsmraw: split raw images.
VZ_LAZY_STUB(smraw, libsmraw_error_backtrace_sprint)
VZ_LAZY_STUB(smraw, libsmraw_error_free)
VZ_LAZY_STUB(smraw, libsmraw_error_sprint)
VZ_LAZY_STUB(smraw, libsmraw_get_version)
VZ_LAZY_STUB(smraw, libsmraw_glob)
VZ_LAZY_STUB(smraw, libsmraw_glob_free)
VZ_LAZY_STUB(smraw, libsmraw_handle_close)
VZ_LAZY_STUB(smraw, libsmraw_handle_free)
VZ_LAZY_STUB(smraw, libsmraw_handle_get_media_size)
VZ_LAZY_STUB(smraw, libsmraw_handle_initialize)
VZ_LAZY_STUB(smraw, libsmraw_handle_open)
VZ_LAZY_STUB(smraw, libsmraw_handle_read_buffer_at_offset)

// libvhdi: VHD and VHDX images.
VZ_LAZY_STUB(vhdi, libvhdi_error_backtrace_sprint)
VZ_LAZY_STUB(vhdi, libvhdi_error_free)
VZ_LAZY_STUB(vhdi, libvhdi_error_sprint)
VZ_LAZY_STUB(vhdi, libvhdi_file_close)
VZ_LAZY_STUB(vhdi, libvhdi_file_free)
VZ_LAZY_STUB(vhdi, libvhdi_file_get_bytes_per_sector)
VZ_LAZY_STUB(vhdi, libvhdi_file_get_media_size)
VZ_LAZY_STUB(vhdi, libvhdi_file_initialize)
VZ_LAZY_STUB(vhdi, libvhdi_file_open)
VZ_LAZY_STUB(vhdi, libvhdi_file_read_buffer_at_offset)
VZ_LAZY_STUB(vhdi, libvhdi_get_version)

// libvmdk: VMDK images (read; the stream-optimised writer is our own).
VZ_LAZY_STUB(vmdk, libvmdk_error_backtrace_sprint)
VZ_LAZY_STUB(vmdk, libvmdk_error_free)
VZ_LAZY_STUB(vmdk, libvmdk_error_sprint)
VZ_LAZY_STUB(vmdk, libvmdk_get_version)
VZ_LAZY_STUB(vmdk, libvmdk_handle_close)
VZ_LAZY_STUB(vmdk, libvmdk_handle_free)
VZ_LAZY_STUB(vmdk, libvmdk_handle_get_media_size)
VZ_LAZY_STUB(vmdk, libvmdk_handle_initialize)
VZ_LAZY_STUB(vmdk, libvmdk_handle_open)
VZ_LAZY_STUB(vmdk, libvmdk_handle_open_extent_data_files)
VZ_LAZY_STUB(vmdk, libvmdk_handle_read_buffer_at_offset)
VZ_LAZY_STUB(vmdk, libvmdk_handle_set_extent_data_files_path)

// mbed TLS cryptography: the portable AES path of the sector cipher, random generators and keys of
// TLS.
VZ_LAZY_STUB(mbedcrypto, mbedtls_aes_free)
VZ_LAZY_STUB(mbedcrypto, mbedtls_aes_init)
VZ_LAZY_STUB(mbedcrypto, mbedtls_aes_setkey_dec)
VZ_LAZY_STUB(mbedcrypto, mbedtls_aes_setkey_enc)
VZ_LAZY_STUB(mbedcrypto, mbedtls_ctr_drbg_free)
VZ_LAZY_STUB(mbedcrypto, mbedtls_ctr_drbg_init)
VZ_LAZY_STUB(mbedcrypto, mbedtls_ctr_drbg_random)
VZ_LAZY_STUB(mbedcrypto, mbedtls_ctr_drbg_seed)
VZ_LAZY_STUB(mbedcrypto, mbedtls_entropy_free)
VZ_LAZY_STUB(mbedcrypto, mbedtls_entropy_func)
VZ_LAZY_STUB(mbedcrypto, mbedtls_entropy_init)
VZ_LAZY_STUB(mbedcrypto, mbedtls_internal_aes_decrypt)
VZ_LAZY_STUB(mbedcrypto, mbedtls_internal_aes_encrypt)
VZ_LAZY_STUB(mbedcrypto, mbedtls_pk_free)
VZ_LAZY_STUB(mbedcrypto, mbedtls_pk_init)
VZ_LAZY_STUB(mbedcrypto, mbedtls_pk_parse_keyfile)
VZ_LAZY_STUB(mbedcrypto, mbedtls_strerror)

// mbed TLS: the TLS client of the remote disk.
VZ_LAZY_STUB(mbedtls, mbedtls_ssl_close_notify)
VZ_LAZY_STUB(mbedtls, mbedtls_ssl_conf_authmode)
VZ_LAZY_STUB(mbedtls, mbedtls_ssl_conf_ca_chain)
VZ_LAZY_STUB(mbedtls, mbedtls_ssl_conf_ciphersuites)
VZ_LAZY_STUB(mbedtls, mbedtls_ssl_conf_min_version)
VZ_LAZY_STUB(mbedtls, mbedtls_ssl_conf_own_cert)
VZ_LAZY_STUB(mbedtls, mbedtls_ssl_conf_rng)
VZ_LAZY_STUB(mbedtls, mbedtls_ssl_config_defaults)
VZ_LAZY_STUB(mbedtls, mbedtls_ssl_config_free)
VZ_LAZY_STUB(mbedtls, mbedtls_ssl_config_init)
VZ_LAZY_STUB(mbedtls, mbedtls_ssl_free)
VZ_LAZY_STUB(mbedtls, mbedtls_ssl_get_ciphersuite)
VZ_LAZY_STUB(mbedtls, mbedtls_ssl_get_ciphersuite_id)
VZ_LAZY_STUB(mbedtls, mbedtls_ssl_get_verify_result)
VZ_LAZY_STUB(mbedtls, mbedtls_ssl_get_version)
VZ_LAZY_STUB(mbedtls, mbedtls_ssl_handshake)
VZ_LAZY_STUB(mbedtls, mbedtls_ssl_init)
VZ_LAZY_STUB(mbedtls, mbedtls_ssl_list_ciphersuites)
VZ_LAZY_STUB(mbedtls, mbedtls_ssl_read)
VZ_LAZY_STUB(mbedtls, mbedtls_ssl_session_reset)
VZ_LAZY_STUB(mbedtls, mbedtls_ssl_set_bio)
VZ_LAZY_STUB(mbedtls, mbedtls_ssl_set_hostname)
VZ_LAZY_STUB(mbedtls, mbedtls_ssl_setup)
VZ_LAZY_STUB(mbedtls, mbedtls_ssl_write)

// mbed TLS certificates: the trust store of the TLS client.
VZ_LAZY_STUB(mbedx509, mbedtls_x509_crt_free)
VZ_LAZY_STUB(mbedx509, mbedtls_x509_crt_init)
VZ_LAZY_STUB(mbedx509, mbedtls_x509_crt_parse_file)
VZ_LAZY_STUB(mbedx509, mbedtls_x509_crt_parse_path)
VZ_LAZY_STUB(mbedx509, mbedtls_x509_crt_verify_info)

// liblz4: vzz images and packed transfers.
VZ_LAZY_STUB(lz4, LZ4_compress_fast_extState)
VZ_LAZY_STUB(lz4, LZ4_createStream)
VZ_LAZY_STUB(lz4, LZ4_decompress_safe)
VZ_LAZY_STUB(lz4, LZ4_freeStream)

// libxxhash: the XXH3 digest.
VZ_LAZY_STUB(xxhash, XXH128_canonicalFromHash)
VZ_LAZY_STUB(xxhash, XXH3_128bits_digest)
VZ_LAZY_STUB(xxhash, XXH3_128bits_dispatch)
VZ_LAZY_STUB(xxhash, XXH3_128bits_reset)
VZ_LAZY_STUB(xxhash, XXH3_128bits_update_dispatch)
VZ_LAZY_STUB(xxhash, XXH_versionNumber)

// zlib: the grains of stream-optimised VMDK images.
VZ_LAZY_STUB(z, crc32_z)
VZ_LAZY_STUB(z, deflate)
VZ_LAZY_STUB(z, deflateBound)
VZ_LAZY_STUB(z, deflateEnd)
VZ_LAZY_STUB(z, deflateInit_)
VZ_LAZY_STUB(z, deflateReset)
