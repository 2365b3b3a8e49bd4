// Helpers of the back-end tables: a library's typed error out-parameter handed back as
// void* once the call returns, and the library's handle type from void*.
#pragma once

namespace libyal {

template <typename E>
class err_out {
public:
    explicit err_out(void** out) : out_(out) {}
    ~err_out() {
        if (out_ != nullptr)
            *out_ = e_;
    }
    err_out(const err_out&) = delete;
    err_out& operator=(const err_out&) = delete;
    E** p() {
        return &e_;
    }

private:
    void** out_;
    E* e_ = nullptr;
};

}  // namespace libyal
