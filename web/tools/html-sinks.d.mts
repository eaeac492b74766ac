export declare const HTML_SINKS: string[];
export declare function findHtmlSinks(dir: string): { file: string; line: number; sink: string }[];
