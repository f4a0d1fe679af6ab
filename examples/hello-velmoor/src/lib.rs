//! A Node.js addon written in Rust, with no crates: it declares by hand the
//! three Node-API functions it calls, which Node.js provides when it loads
//! the library, and registers one function, `greet`.
//!
//! `npm run build` here builds it with cargo and copies the library to
//! index.node, where `require` finds it (see package.json).

#[cfg(not(test))]
mod addon {
    // c_char from std::os::raw, where Rust before 1.64 (Debian 12's, which
    // cross-builds for Windows) has it.
    use std::ffi::c_void;
    use std::os::raw::c_char;
    use std::ptr;

    type Env = *mut c_void;
    type Value = *mut c_void;
    type CallbackInfo = *mut c_void;
    type Callback = unsafe extern "C" fn(Env, CallbackInfo) -> Value;
    // napi_status; napi_ok is 0.
    type Status = i32;
    const OK: Status = 0;

    extern "C" {
        fn napi_create_string_utf8(env: Env, text: *const c_char, length: usize, result: *mut Value) -> Status;
        fn napi_create_function(env: Env, name: *const c_char, length: usize, callback: Callback,
                                data: *mut c_void, result: *mut Value) -> Status;
        fn napi_set_named_property(env: Env, object: Value, name: *const c_char, value: Value) -> Status;
    }

    unsafe extern "C" fn greet(env: Env, _info: CallbackInfo) -> Value {
        let text = super::GREETING;
        let mut result = ptr::null_mut();
        if napi_create_string_utf8(env, text.as_ptr().cast(), text.len(), &mut result) != OK {
            // No value: the caller gets undefined.
            return ptr::null_mut();
        }
        result
    }

    /// The entry point Node.js looks for in every addon it loads.
    #[no_mangle]
    pub unsafe extern "C" fn napi_register_module_v1(env: Env, exports: Value) -> Value {
        let name = b"greet\0";
        let mut function = ptr::null_mut();
        if napi_create_function(env, name.as_ptr().cast(), name.len() - 1, greet, ptr::null_mut(), &mut function) == OK {
            napi_set_named_property(env, exports, name.as_ptr().cast(), function);
        }
        exports
    }
}

/// What `greet()` returns.
pub const GREETING: &str = "hello from Rust, built by cargo and put in place by velmoor";
