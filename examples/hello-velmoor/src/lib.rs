//! A small C-ABI library: the kind of file a Node.js build script picks out
//! of cargo's output and ships next to its JavaScript.

use std::ffi::c_char;

static GREETING: &[u8] = b"hello from velmoor's example\0";

/// A NUL-terminated greeting with static lifetime.
#[no_mangle]
pub extern "C" fn hello_velmoor_greeting() -> *const c_char {
    GREETING.as_ptr().cast()
}

/// Adds two numbers, wrapping on overflow so that no input can abort the caller.
#[no_mangle]
pub extern "C" fn hello_velmoor_add(a: u32, b: u32) -> u32 {
    a.wrapping_add(b)
}

#[cfg(test)]
mod tests {
    use super::*;
    use std::ffi::CStr;

    #[test]
    fn greeting_is_terminated() {
        let text = unsafe { CStr::from_ptr(hello_velmoor_greeting()) };
        assert_eq!(text.to_str().unwrap(), "hello from velmoor's example");
    }

    #[test]
    fn add_wraps() {
        assert_eq!(hello_velmoor_add(2, 3), 5);
        assert_eq!(hello_velmoor_add(u32::MAX, 1), 0);
    }
}
