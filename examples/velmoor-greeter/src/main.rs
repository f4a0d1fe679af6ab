use std::env;

fn main() {
    let mut args = env::args().skip(1);
    match args.next().as_deref() {
        Some("--version") => println!(
            "velmoor-greeter {} ({})",
            env!("CARGO_PKG_VERSION"),
            env!("VELMOOR_GREETER_PROFILE")
        ),
        Some(name) => println!("hello, {name}"),
        None => println!("hello"),
    }
}
