export declare const webRoot: string;
export declare const pageEntries: { entry: string; out: string }[];
export declare function pageBuildOptions(entry: string, outfile: string): Record<string, unknown>;
export declare function buildPages(outDir?: string): Promise<void>;
