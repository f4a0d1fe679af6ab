// Records the profile the tool was built with, so `velmoor-greeter --version`
// tells a debug build from a release one.
fn main() {
    let profile = std::env::var("PROFILE").unwrap_or_else(|_| "unknown".into());
    println!("cargo:rustc-env=VELMOOR_GREETER_PROFILE={profile}");
    println!("cargo:rerun-if-changed=build.rs");
}
