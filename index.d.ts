// Types for velmoor: read cargo's JSON message stream from Node.js build
// scripts.
//
// Every handle is an opaque native value. Each kind carries its own brand, so
// a handle of one kind cannot be passed where another is expected: a
// MessageStream is not a CargoArtifact, and the CompilerArtifact of a
// readline result is not the CargoArtifact that findArtifact returns.

declare const kind: unique symbol;

/** An opaque handle owned by the native module; only velmoor's functions read it. */
export interface Handle<Kind extends string> {
  readonly [kind]: Kind;
}

/** A message stream over standard input or a file (fromStdin, fromFile). */
export type MessageStream = Handle<'MessageStream'>;
/** The artifact that findArtifact found, with the stream's mount information. */
export type CargoArtifact = Handle<'CargoArtifact'>;
/** A line reader with optional mount information (createReader). */
export type CargoReader = Handle<'CargoReader'>;
/** A "compiler-artifact" message read by readline (kind 0). */
export type CompilerArtifact = Handle<'CompilerArtifact'>;
/** A "compiler-message" message read by readline (kind 1). */
export type CompilerMessage = Handle<'CompilerMessage'>;
/** A "build-script-executed" message read by readline (kind 2). */
export type BuildScriptExecuted = Handle<'BuildScriptExecuted'>;
/** A "build-finished" message read by readline (kind 3). */
export type BuildFinished = Handle<'BuildFinished'>;
/** Any other line, kept as it was given (kind 4). */
export type TextLine = Handle<'TextLine'>;

/**
 * The kind number readline reports: 0 compiler artifact, 1 compiler message,
 * 2 build script executed, 3 build finished, 4 text line.
 */
export type MessageKind = 0 | 1 | 2 | 3 | 4;

/** What readline returns; `kind` tells which handle `kernel` is. */
export type ReadlineResult =
  | { readonly kernel: CompilerArtifact; readonly kind: 0 }
  | { readonly kernel: CompilerMessage; readonly kind: 1 }
  | { readonly kernel: BuildScriptExecuted; readonly kind: 2 }
  | { readonly kernel: BuildFinished; readonly kind: 3 }
  | { readonly kernel: TextLine; readonly kind: 4 };

/**
 * The target directory as a build inside a container saw it, or null (or
 * undefined) when paths are to be returned as cargo reported them.
 */
export type MountPoint = string | null | undefined;

/**
 * The manifest path handed to `cargo metadata --manifest-path` when a path is
 * translated. It is read only after a mount point: without one it is ignored,
 * so it must then be null or undefined.
 */
export type ManifestPathFor<M extends MountPoint> =
  M extends string ? string | null | undefined : null | undefined;

/**
 * Opens a message stream over the process's standard input. Nothing is read
 * until findArtifact runs. `verbose` is on only when it is `true`.
 */
export declare function fromStdin<M extends MountPoint>(
  mountPoint: M,
  manifestPath: ManifestPathFor<M>,
  verbose: boolean,
): MessageStream;

/**
 * Opens a message stream over a file, read-only. The file stays open until
 * the stream is garbage-collected. Throws an Error when the file cannot be
 * opened.
 */
export declare function fromFile<M extends MountPoint>(
  path: string,
  mountPoint: M,
  manifestPath: ManifestPathFor<M>,
  verbose: boolean,
): MessageStream;

/**
 * Reads the stream to the end of its input and returns the first compiler
 * artifact whose target is `crateName` ("-" and "_" count as the same), or
 * null. Blocks the calling thread until the input ends: with a pipe, until
 * the build closes its output.
 */
export declare function findArtifact(stream: MessageStream, crateName: string): CargoArtifact | null;

/**
 * The artifact's output file of `crateType` (such as "cdylib"), or null when
 * the crate has no such type. With mount information the path is translated
 * to the host's target directory, which runs `cargo metadata` on every call.
 */
export declare function findFileByCrateType(artifact: CargoArtifact, crateType: string): string | null;

/** Makes a reader for readline. `verbose` is accepted and has no effect on it. */
export declare function createReader<M extends MountPoint>(
  mountPoint: M,
  manifestPath: ManifestPathFor<M>,
  verbose: boolean,
): CargoReader;

/** The crate name of a compiler artifact, exactly as cargo wrote it. */
export declare function compilerArtifactCrateName(artifact: CompilerArtifact): string;

/** As findFileByCrateType, for a compiler artifact read by readline. */
export declare function compilerArtifactFindFileByCrateType(
  artifact: CompilerArtifact,
  crateType: string,
): string | null;

/**
 * Classifies one line of cargo's output. A line that is not one of the four
 * known messages is a text line (kind 4); it is never an error.
 */
export declare function readline(reader: CargoReader, line: string): ReadlineResult;

// Only what is exported above is public; the brand symbol stays private.
export {};
