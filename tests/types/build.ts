// velmoor/build from TypeScript: the build step as a script would call it,
// and the misuses the declarations reject.
import { build, BuildError, Copy } from '../../lib/build';

async function main(): Promise<void> {
  const { copies } = await build({
    command: 'cargo', args: ['build', '--release'],
    artifacts: [{ type: 'cdylib', crate: 'my-addon', dest: 'index.node' }, { type: 'bin', crate: 'tool', dest: null }],
  });
  const first: Copy = copies[0];
  const where: string | null = first.dest;
  where?.endsWith('.node');

  await build({ file: 'build.jsonl', artifacts: [], mountPoint: '/mnt/target', manifestPath: '/ws/Cargo.toml' });
  await build({ artifacts: [], verbose: true, quiet: false, forwardText: false });

  try {
    await build({ command: 'cargo', artifacts: [] });
  } catch (err) {
    if (err instanceof BuildError && err.code === 'VELMOOR_COMMAND_FAILED') console.log(err.status, err.exitCode);
  }

  // @ts-expect-error: a command and a file are two sources
  await build({ command: 'cargo', file: 'build.jsonl', artifacts: [] });
  // @ts-expect-error: a manifest path is only read for a mount point
  await build({ command: 'cargo', artifacts: [], manifestPath: '/ws/Cargo.toml' });
  // @ts-expect-error: every request names its crate
  await build({ command: 'cargo', artifacts: [{ type: 'cdylib', dest: 'x.node' }] });
  // @ts-expect-error: arguments are strings
  await build({ command: 'cargo', args: ['build', 1], artifacts: [] });
}

main();
