// Types for velmoor/build: the build step of a package that ships a Rust
// addon. It runs the build command (usually cargo build), reads cargo's JSON
// messages from its standard output as they arrive, and copies the file of
// each requested artifact into place atomically.

/** One file to put in place. */
export interface ArtifactRequest {
  /** The crate type of the file: 'cdylib', 'bin', 'dylib', 'staticlib', ... */
  type: string;
  /** The crate's name; "-" and "_" match each other. */
  crate: string;
  /**
   * Where to copy the file: a file name, or a folder (existing, or written
   * with a trailing "/") that keeps the file's own name. Missing folders are
   * created; a symbolic link is followed. null: find the file, copy nothing.
   */
  dest: string | null;
}

interface CommonOptions {
  artifacts: ArtifactRequest[];
  /** A progress line per message on standard error. */
  verbose?: boolean;
  /** No line per copy on standard error. */
  quiet?: boolean;
  /** Pass the text lines of the stream on to standard output (default true). */
  forwardText?: boolean;
}

interface MountOptions {
  /**
   * The target directory as a build in a container saw it: reported paths
   * are translated to the host's target directory, which `cargo metadata`
   * reports on this machine.
   */
  mountPoint: string;
  /** The Cargo.toml that the metadata query reads. */
  manifestPath?: string | null;
}

interface NoMountOptions {
  mountPoint?: null;
  manifestPath?: null;
}

interface CommandOptions {
  /**
   * The program to run, looked up on PATH; never through a shell. For cargo
   * and cross, --message-format=json-render-diagnostics is added unless the
   * arguments choose a format.
   */
  command: string;
  args?: string[];
  file?: undefined;
}

interface StreamOptions {
  command?: undefined;
  args?: undefined;
  /** Read a captured message stream from this file (default: standard input). */
  file?: string;
}

export type BuildOptions = CommonOptions & (MountOptions | NoMountOptions) & (CommandOptions | StreamOptions);

/** A request that was met: the file found and where it was copied. */
export interface Copy {
  type: string;
  crate: string;
  /** The file cargo built (translated to the host with mountPoint). */
  source: string;
  /** The file written, or null when the request had no dest. */
  dest: string | null;
}

export interface BuildResult {
  /** One per request, in the order of `artifacts`. */
  copies: Copy[];
}

export type BuildErrorCode =
  | 'VELMOOR_INVALID_OPTIONS'
  | 'VELMOOR_COMMAND_NOT_FOUND'
  | 'VELMOOR_COMMAND_FAILED'
  | 'VELMOOR_INTERRUPTED'
  | 'VELMOOR_NOT_BUILT'
  | 'VELMOOR_COPY_FAILED'
  | 'VELMOOR_SOURCE_REFUSED'
  | 'VELMOOR_MOUNT_FAILED'
  | 'VELMOOR_INPUT_FAILED'
  | 'VELMOOR_OUTPUT_CLOSED'
  | 'VELMOOR_MODULE'
  | 'VELMOOR_INTERNAL';

export declare class BuildError extends Error {
  readonly code: BuildErrorCode;
  /** The exit status the velmoor command uses for this failure. */
  readonly exitCode?: number;
  /** VELMOOR_COMMAND_FAILED: the command's exit status, or null when a signal ended it. */
  readonly status?: number | null;
  /** VELMOOR_COMMAND_FAILED, VELMOOR_INTERRUPTED: the signal. */
  readonly signal?: string | null;
  /** VELMOOR_NOT_BUILT: one line per request that was never met. */
  readonly missing?: string[];
  /** Every failure of the run, when there was more than one. */
  readonly failures?: BuildError[];
}

/**
 * Runs the build (or reads a stream) and resolves once the command has
 * exited and every copy is done; rejects with a BuildError otherwise.
 * SIGINT, SIGTERM and SIGHUP received meanwhile are passed on to the command.
 */
export declare function build(options: BuildOptions): Promise<BuildResult>;
